// Control-board bring-up: the FPGA window, the GPIOs, the board description,
// plug detection for both board families and the capability record the
// device layer turns into chains; the services of the configuration
// register; the chain reset lines; the board's network identity.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t CAPABILITY_MAX_BOARDS = 4;
inline constexpr uint32_t CAPABILITY_MAX_CHAINS = 16;

struct capability_board {
    uint32_t board_id;  // the slot number, also the link of the board's chain
    uint32_t chain_num;
    std::array<uint32_t, CAPABILITY_MAX_CHAINS> chain_id;
};

struct capability {
    uint32_t board_num; // boards recorded, at most CAPABILITY_MAX_BOARDS
    std::array<capability_board, CAPABILITY_MAX_BOARDS> boards;
};

// 0 on success or when already up; -1 FPGA, -2 GPIO, -3 board description.
int platform_init();
void platform_uninit();
// Copies the capability record; returns dst (null for a null dst).
capability *get_system_capability(capability *dst);
void platform_dump_capability(const capability *cap);

// Configuration register: bit 31 hardware type, bit 29 bypass mode,
// bits 15..0 hardware version. Each prints "platform not inited" before
// platform_init.
int get_hardware_type();          // 2 when not inited
int set_hardware_type(int type);  // 0; -2 when not inited
int enable_bypass_mode();         // 0; -2 when not inited
int disable_bypass_mode();        // 0; -2 when not inited
int is_bypass_mode_enable();      // 0 when not inited
int get_hardware_version();       // 0 when not inited

// Reset line of a link (0..31): low asserts it, high releases it. 0, or -1
// for a link the register has no bit for.
int chain_reset_low(int link);
int chain_reset_high(int link);
int chain_reset(int link);
// The board reset has no line on this board; only the pause remains.
void board_reset_low();
void board_reset_high();
void board_reset();

// Six-byte hardware address of a network interface: 0; -1 "error sock";
// -2 "error ioctl".
int get_eth_mac(const char *interface, uint8_t *mac);
int get_mac(uint8_t *mac);   // eth0; -1 for a null buffer
int get_uuid(uint8_t *uuid); // 16 bytes: eth0's address, then zeros; -1 for null
