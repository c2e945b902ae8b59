// The FPGA register window as the hardware lays it out: the two board
// families' maps from logical register numbers to word offsets, the
// registers of each chain link, their bit fields, and the link speed codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SIM_WINDOW_WORDS = 1152; // 4608 bytes
inline constexpr size_t SIM_MAP_ENTRIES = 165;

// Logical registers the emulated board gives a meaning.
inline constexpr uint32_t SIM_REG_CONFIG = 0; // bit 31 type, bit 29 bypass, 15..0 version
inline constexpr uint32_t SIM_REG_FAN_SPEED = 1;
inline constexpr uint32_t SIM_REG_PLUG = 2; // Q3: slots in bits 31..24; Q5: bits 15..0
inline constexpr uint32_t SIM_REG_I2C = 11;
inline constexpr uint32_t SIM_REG_CHAIN_RESET = 12; // bit n: reset line of link n
inline constexpr uint32_t SIM_REG_LINK_SPEED = 14;  // link speed code of every link
inline constexpr uint32_t SIM_REG_FPGA_RESET = 17;  // bit 31: reset running
inline constexpr uint32_t SIM_REG_PWM = 18;

inline constexpr uint32_t SIM_FPGA_RESET_BUSY = 1u << 31;
inline constexpr int SIM_Q3_PLUG_SHIFT = 24;

// Logical register -> word offset. A zero entry past index 0 means the
// family has no such register.
using sim_fpga_map = std::array<uint32_t, SIM_MAP_ENTRIES>;
extern const sim_fpga_map sim_q3_map;
extern const sim_fpga_map sim_q5_map;

// ---- chain links ----------------------------------------------------------

inline constexpr int SIM_LINKS = 14;
inline constexpr int SIM_Q5_LINKS = 10; // links 10..13 have no registers on Q5

// Control words: bit 31 starts a transfer (reads back set while busy), the
// low ten bits carry the byte count.
inline constexpr uint32_t SIM_LINK_START = 1u << 31;
inline constexpr uint32_t SIM_LINK_LENGTH_MASK = 0x3FF;
inline constexpr uint32_t SIM_TX_FIFO_EMPTY = 255; // free space byte of an empty FIFO
inline constexpr uint32_t SIM_RX_COUNT_MASK = 0x3FF;

// Logical registers of one link. Free space: one byte per link, four links
// to a register; receive count: ten bits per link, two links to a register.
struct sim_link_regs {
    uint32_t free_space_reg;
    int free_space_shift;
    uint32_t tx_control;
    uint32_t tx_data;
    uint32_t rx_count_reg;
    int rx_count_shift;
    uint32_t rx_control;
    uint32_t rx_data;
};
sim_link_regs sim_link_regs_of(int link);

// ---- link speed -----------------------------------------------------------

// The FPGA's link speed codes (register 14, low bits). Any other code runs
// the link at SIM_BAUD_OTHER.
struct sim_baud_code {
    uint32_t baud;
    uint32_t code;
};
inline constexpr uint32_t SIM_BAUD_OTHER = 115200;
inline constexpr uint32_t SIM_BAUD_CODE_OTHER = 26;
inline constexpr std::array<sim_baud_code, 7> sim_baud_codes = {{
    {3125000, 0},
    {1562500, 1},
    {921600, 2},
    {6250000, 3},
    {12500000, 4},
    {25000000, 5},
    {460800, 6},
}};
// The rate of an FPGA link speed code.
uint32_t sim_baud_of_code(uint32_t code);
// Whether talvern-sim can run a link at this rate.
bool sim_baud_known(uint32_t baud);

// The chips' side: register 0x1C bits 15..8 carry the divider code (26, 6,
// 2, 1, 0 from 115200 up to 3125000) and bits 7..6 a multiplier that
// doubles (01) or quadruples (00) the 3125000 rate. The rate a chip runs
// at after that register is written; anything not a known setting leaves
// it at the slowest rate.
uint32_t sim_chip_baud_of_misc(uint32_t misc);
