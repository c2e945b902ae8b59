// Bytes as lower-case hexadecimal text, two digits a byte, as the logs, the
// emulator's traffic and the pools' hex fields show them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

inline std::string hex_text(std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
