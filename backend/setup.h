// Chip set-up and reset sequences of the four algorithms, the chip side of the
// link speed, and the per-chip health derived from the nonce counters.
#pragma once

#include <cstdint>

struct backend_runtime;

// Chip registers written by the sequences (always to all chips).
inline constexpr uint8_t CHIP_REG_GET_ADDR = 0x00;
inline constexpr uint8_t CHIP_REG_TICKET_MASK = 0x14;
inline constexpr uint8_t CHIP_REG_MISC = 0x1C;
inline constexpr uint8_t CHIP_REG_SOFTWARE_RESET = 0x44;
inline constexpr uint8_t CHIP_REG_OPEN_CORES = 0x50;

// Per-chip states of chip_speed_test.
inline constexpr uint32_t CHIP_STATUS_OK = 0;
inline constexpr uint32_t CHIP_STATUS_MISSING = 1;
inline constexpr uint32_t CHIP_STATUS_SILENT = 2;
inline constexpr uint32_t CHIP_STATUS_SLOW = 3;

int softreset_all_chip_grin29(backend_runtime *rt);
int softreset_all_chip_beam(backend_runtime *rt);
int softreset_all_chip_vbk(backend_runtime *rt);
int softreset_all_chip_ae(backend_runtime *rt);

int setup_all_chip_grin29(backend_runtime *rt);
int setup_all_chip_beam(backend_runtime *rt);
int setup_all_chip_vbk(backend_runtime *rt);
int setup_all_chip_ae(backend_runtime *rt);

// Chip side of the link speed; grin29 and beam chips keep theirs.
int set_baud_grin29(backend_runtime *rt, int64_t baud);
int set_baud_beam(backend_runtime *rt, int64_t baud);
int set_baud_vbk(backend_runtime *rt, int64_t baud);
int set_baud_ae(backend_runtime *rt, int64_t baud);
// Register 0x1C value that sets a chip's link to `baud` (115200 for any
// rate the chips do not know).
uint32_t misc_value_for_baud(int64_t baud);

// grin29 and beam report every chip healthy; vbk and ae leave the states
// chip_speed_test wrote.
int get_chip_status_grin29(backend_runtime *rt, uint32_t *status);
int get_chip_status_beam(backend_runtime *rt, uint32_t *status);
int get_chip_status_vbk(backend_runtime *rt, uint32_t *status);
int get_chip_status_ae(backend_runtime *rt, uint32_t *status);

// One state per chip into status (chip_num entries) from the nonces counted
// since the previous call, which it clears; 0 when every chip is healthy,
// else 3.
int chip_speed_test(backend_runtime *rt, uint32_t *status);
