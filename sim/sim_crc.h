// The chip line's checksums, as the chips compute them: CRC-5 over the bits
// of command and register-reply frames, CRC-16 over work packets, nonce
// replies and flash pages.
#pragma once

#include <cstddef>
#include <cstdint>

// Polynomial x^5 + x^2 + 1, register starting all ones, message bits taken
// most significant first, nothing reflected or inverted. The 5-bit register
// after bit_count bits (all ones for none).
uint8_t sim_crc5(const uint8_t *data, size_t bit_count);
// Polynomial 0x1021, register starting at 0xFFFF, most significant bit
// first, nothing reflected or inverted. A running CRC over several pieces
// passes the previous result as the start value.
uint16_t sim_crc16(const uint8_t *data, size_t length, uint16_t start = 0xFFFF);
