// The chip line as the chips see it: command frames from the host with
// their CRC-5, register replies, work packets and flash pages with their
// CRC-16, and the nonce replies of each algorithm.
#pragma once

#include <cstddef>
#include <cstdint>

// Host to chips: 55 AA, command byte, L (frame length minus 2), operands,
// then the CRC-5 of bytes 2..L in the low five bits of byte L + 1.
inline constexpr uint8_t WIRE_HOST_0 = 0x55;
inline constexpr uint8_t WIRE_HOST_1 = 0xAA;
inline constexpr uint8_t WIRE_CMD_TYPE = 0x40; // bits 7..5 = 2
inline constexpr uint8_t WIRE_CMD_TYPE_MASK = 0xE0;
inline constexpr uint8_t WIRE_CMD_TO_ALL = 0x10;    // bit 4
inline constexpr uint8_t WIRE_CMD_CODE_MASK = 0x0F; // bits 3..0

// Command codes, and L of each in code order.
inline constexpr uint8_t WIRE_SET_ADDR = 0;   // new address, 0
inline constexpr uint8_t WIRE_WRITE_CHIP = 1; // chip, register, value MSB first
inline constexpr uint8_t WIRE_READ_CHIP = 2;  // chip, register
inline constexpr uint8_t WIRE_INACTIVE = 3;   // 0, 0
inline constexpr uint8_t WIRE_WRITE_CORE = 4; // chip, register, core, value MSB first
inline constexpr uint8_t WIRE_READ_CORE = 5;  // chip, register, core
inline constexpr uint8_t WIRE_CMD_LENGTH[] = {5, 9, 5, 5, 10, 6};
inline constexpr uint8_t WIRE_ALL_CORES = 0xFF; // core operand naming every core

// Chips to host: AA 55, then L (frame length minus 2).
inline constexpr uint8_t WIRE_CHIP_0 = 0xAA;
inline constexpr uint8_t WIRE_CHIP_1 = 0x55;
// Chip register reply: AA 55 08, value least significant byte first, chip,
// register, CRC-5 of the 59 bits from byte 2 in bits 4..0 of the last byte.
inline constexpr uint8_t WIRE_CHIP_REPLY_L = 0x08;
inline constexpr size_t WIRE_CHIP_REPLY_BYTES = 10;
inline constexpr size_t WIRE_CHIP_REPLY_CRC_BITS = 59;
// Core register reply: AA 55 09, core, value LSB first, chip, register,
// then bit 6 set and the CRC-5 of the 67 bits from byte 2.
inline constexpr uint8_t WIRE_CORE_REPLY_L = 0x09;
inline constexpr size_t WIRE_CORE_REPLY_BYTES = 11;
inline constexpr size_t WIRE_CORE_REPLY_CRC_BITS = 67;
inline constexpr uint8_t WIRE_CORE_REPLY_MARK = 0x40;
// The register-reply shape with bit 7 of the last byte set is a vbk nonce.
inline constexpr uint8_t WIRE_NONCE_MARK = 0x80;
inline constexpr uint8_t WIRE_CRC5_MASK = 0x1F;

// Work packet: 55 AA 20 P slot, P payload bytes, CRC-16 of bytes 2..4+P
// high byte first. P tells the algorithms apart.
inline constexpr uint8_t WIRE_WORK = 0x20;
inline constexpr size_t WIRE_WORK_OVERHEAD = 7;
inline constexpr uint8_t WIRE_WORK_P_GRIN29 = 246; // 238 header bytes, 8 zero bytes
inline constexpr uint8_t WIRE_WORK_P_BEAM = 40;    // 32 header bytes, 8 zero bytes
inline constexpr uint8_t WIRE_WORK_P_VBK = 64;
inline constexpr uint8_t WIRE_WORK_P_AE = 80;

// Flash page frame: 55 AA E0 00 00, 256 data bytes, CRC-16 of bytes 2..260.
inline constexpr uint8_t WIRE_PAGE = 0xE0;
inline constexpr size_t WIRE_PAGE_BYTES = 263;

// Nonce replies: AA 55 L ...; the frame is L + 2 bytes. grin29 and ae carry
// the work slot at byte 12 and end in the CRC-16 of bytes 2..L-1, high byte
// first; so does beam. vbk uses the register-reply shape.
inline constexpr uint8_t WIRE_NONCE_L_GRIN29 = 0xB5; // 183 bytes
inline constexpr uint8_t WIRE_NONCE_L_AE = 0xB5;     // 183 bytes
inline constexpr uint8_t WIRE_NONCE_L_BEAM = 0x75;   // 119 bytes
inline constexpr uint8_t WIRE_NONCE_L_VBK = 0x08;    // 10 bytes
inline constexpr size_t WIRE_NONCE_SLOT_AT = 12;     // grin29, beam, ae
inline constexpr size_t WIRE_NONCE_DATA_AT = 13;     // solution / result data
