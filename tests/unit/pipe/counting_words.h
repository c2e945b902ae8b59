// Test data of the pipe and queue tests: n words counting up from `first`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

inline std::vector<uint32_t> counting_words(uint32_t first, size_t n)
{
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}
