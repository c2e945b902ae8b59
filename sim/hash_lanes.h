// What the emulator's lane-parallel hashes (vBlake for vbk, BLAKE2b for ae)
// share: the vector of lanes, the BLAKE2 message permutations both use, and
// which vectors the processor has. Only the hash files include it; they are
// built with -Wno-psabi (CMakeLists.txt), as every function here that takes
// a vector is inlined.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SIM_HASH_LANES = 8;

// Eight 64-bit words, one per lane (GCC's vector extension: the same
// operators as on one word, lane by lane).
using sim_lanes = uint64_t __attribute__((vector_size(8 * SIM_HASH_LANES)));

// The ten message permutations of BLAKE2b; later rounds reuse them in turn.
inline constexpr uint8_t SIM_BLAKE2_SIGMA[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// x in every lane (W is one word or sim_lanes).
template <typename W> [[gnu::always_inline]] inline W sim_splat(uint64_t x)
{
    return W{} + x;
}

template <typename W> [[gnu::always_inline]] inline W sim_rotr(W x, int n)
{
    return x >> n | x << (64 - n);
}

// Eight lanes pay only in 256- or 512-bit registers: split into SSE2's
// 128-bit ones the state spills, and one block at a time is faster.
enum class sim_vector_width { narrow, bits256, bits512 };

inline sim_vector_width sim_widest_vectors()
{
#if defined(__x86_64__)
    static const sim_vector_width width = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
            return sim_vector_width::bits512;
        if (__builtin_cpu_supports("avx2"))
            return sim_vector_width::bits256;
        return sim_vector_width::narrow;
    }();
    return width;
#else
    return sim_vector_width::narrow;
#endif
}

// Of a hash's three ways to hash the lanes, the one for this processor.
template <typename Fn> Fn sim_pick_lanes(Fn bits512, Fn bits256, Fn narrow)
{
    switch (sim_widest_vectors()) {
    case sim_vector_width::bits512:
        return bits512;
    case sim_vector_width::bits256:
        return bits256;
    case sim_vector_width::narrow:
        break;
    }
    return narrow;
}
