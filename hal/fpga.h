// The FPGA register window: logical register indices translated through the
// board family's map to 32-bit word offsets, reached either through the
// mapped device file or, away from the controller, through the register bus
// of the board emulator (a Unix socket at the device path).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t FPGA_MAP_ENTRIES = 165;
inline constexpr size_t FPGA_WINDOW_BYTES = 4608;
inline constexpr uint32_t FPGA_WINDOW_WORDS = 1152;
inline constexpr const char *FPGA_DEFAULT_DEVICE = "/dev/axi_fpga_dev";

// Logical registers with a meaning for the system.
inline constexpr uint32_t FPGA_REG_CONFIG = 0;       // hardware type, bypass mode, version
inline constexpr uint32_t FPGA_REG_FAN_SPEED = 1;    // tachometer
inline constexpr uint32_t FPGA_REG_PLUG = 2;         // hash-board plug mask
inline constexpr uint32_t FPGA_REG_I2C = 11;         // I2C master command
inline constexpr uint32_t FPGA_REG_CHAIN_RESET = 12; // bit n: reset line of link n
inline constexpr uint32_t FPGA_REG_LINK_SPEED = 14;  // baud code of all links
inline constexpr uint32_t FPGA_REG_FPGA_RESET = 17;  // bit 31: reset running
inline constexpr uint32_t FPGA_REG_PWM = 18;         // fan PWM duty

inline constexpr uint32_t FPGA_RESET_COMMAND = 0x80008000u;
inline constexpr uint32_t FPGA_RESET_BUSY = 0x80000000u;

using fpga_map = std::array<uint32_t, FPGA_MAP_ENTRIES>;
extern const fpga_map q3_fpga_map;
extern const fpga_map q5_fpga_map;
// The map of the family in platform_is_q3.
const fpga_map &fpga_active_map();

// TALVERN_FPGA_DEVICE when set and not empty, else "/dev/axi_fpga_dev".
std::string fpga_device_path();

// 0 on success or when already initialised; -1 when the device path cannot
// be opened or connected; -2 when the window cannot be mapped. Resets the
// FPGA on success.
int fpga_init();
// Unmaps or disconnects; nothing when not initialised.
void fpga_uninit();
// 0; -1 for an index outside the map, before fpga_init, or when the
// register bus is gone (then *out is 0). No locking.
int fpga_read(uint32_t index, uint32_t *out);
int fpga_write(uint32_t index, uint32_t value);
// fpga_read of one register n times in a row, as a FIFO's data register is
// drained; over the register bus the n reads travel as one burst.
int fpga_read_repeat(uint32_t index, uint32_t *out, size_t n);
// fpga_write of values[0..n) to one register in turn, as a FIFO's data
// register is filled; over the register bus the n writes travel as one send.
int fpga_write_repeat(uint32_t index, const uint32_t *values, size_t n);

// The register bus (the emulator's socket) can go away under a running
// process, which a mapped window cannot. The handler is called once, on the
// thread whose access found the bus gone, after the failure is printed and
// without any HAL lock held; without a handler every later access simply
// fails. A program that cannot go on without its board ends itself there.
using fpga_lost_handler = void (*)();
void fpga_set_lost_handler(fpga_lost_handler handler);
