// The chips' command byte and reply marks, as both ends of a chain link see
// them: the host side builds frames from these, the emulated chips parse them.
#pragma once

#include <cstdint>

// Command codes (bits 3..0 of the command byte).
inline constexpr uint8_t CMD_SET_ADDR = 0;
inline constexpr uint8_t CMD_WRITE_CHIP = 1;
inline constexpr uint8_t CMD_READ_CHIP = 2;
inline constexpr uint8_t CMD_INACTIVE = 3;
inline constexpr uint8_t CMD_WRITE_CORE = 4;
inline constexpr uint8_t CMD_READ_CORE = 5;
inline constexpr uint8_t CMD_TYPE = 2 << 5; // bits 7..5 of every command byte
inline constexpr uint8_t CMD_TO_ALL = 0x10; // bit 4: every chip of the chain
inline constexpr uint8_t ALL_CORES = 0xFF;  // core operand naming every core

// Length bytes of the two register reply frames, and the mark in the last
// byte of a core register reply beside its CRC-5.
inline constexpr uint8_t CHIP_REPLY_LENGTH = 0x08;
inline constexpr uint8_t CORE_REPLY_LENGTH = 0x09;
inline constexpr uint8_t CORE_REPLY_MARK = 0x40;
