// Bit difficulty: the leading zero bits of a hash, the depth both the pool
// rules and the host check of the chips' answers measure.
#pragma once

#include <bit>
#include <cstdint>

// Leading zero bits of the first 8 bytes (0..64); only those 8 count.
inline int bit_difficulty(const uint8_t *bytes)
{
    uint64_t leading = 0;
    for (int i = 0; i < 8; ++i)
        leading = (leading << 8) | bytes[i];
    return std::countl_zero(leading);
}
