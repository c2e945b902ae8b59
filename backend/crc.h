// Checksums of the chip line: CRC-5 on command and register-reply frames,
// CRC-16/CCITT-FALSE on work packets and nonce replies.
#pragma once

#include <cstddef>
#include <cstdint>

// Polynomial x^5 + x^2 + 1, register starting at 0x1F, bits fed most
// significant first, no reflection or final inversion. Returns the 5-bit
// register (0x1F for 0 bits).
uint8_t QX_CRC5(const uint8_t *data, unsigned bit_count);
// Polynomial 0x1021, initial 0xFFFF, no reflection or final inversion.
uint16_t QX_CRC16(const uint8_t *data, size_t length);
uint16_t QX_CRC16_WITH_KEY(const uint8_t *data, size_t length, uint16_t initial);

extern const uint16_t crc_itu_t_table[256];
