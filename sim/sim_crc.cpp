// Bit by bit, the way a chip's shift register does it: the emulator checks
// a few hundred bytes per frame, so a table buys nothing here.
#include "sim/sim_crc.h"

uint8_t sim_crc5(const uint8_t *data, size_t bit_count)
{
    constexpr uint8_t POLY = 0x05;
    constexpr uint8_t TOP = 0x10;
    uint8_t reg = 0x1F;
    for (size_t i = 0; i < bit_count; ++i) {
        bool in = (data[i / 8] >> (7 - i % 8)) & 1;
        bool out = (reg & TOP) != 0;
        reg = static_cast<uint8_t>((reg << 1) & 0x1F);
        if (in != out)
            reg ^= POLY;
    }
    return reg;
}

uint16_t sim_crc16(const uint8_t *data, size_t length, uint16_t start)
{
    constexpr uint16_t POLY = 0x1021;
    uint16_t reg = start;
    for (size_t i = 0; i < length; ++i) {
        reg ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<uint16_t>(reg & 0x8000 ? (reg << 1) ^ POLY : reg << 1);
    }
    return reg;
}
