// BLAKE2b-256 over SIM_BLAKE2B_LANES 168-byte blocks at once (two
// compressions each), in a vector of the lanes; the processor's widest
// vectors are picked at the first call.
#include "sim/sim_blake2b_lanes.h"

#include <array>
#include <blake2.h>
#include <utility>

#include "common/general/byte_order.h"
#include "sim/hash_lanes.h"

namespace
{

using u64 = uint64_t;
using lanes = sim_lanes;
static_assert(SIM_BLAKE2B_LANES == SIM_HASH_LANES);

constexpr std::array<u64, 8> IV = {
    0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
    0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull, 0x5BE0CD19137E2179ull,
};

// Rounds 10 and 11 reuse the permutations of rounds 0 and 1.
constexpr int ROUNDS = 12;
constexpr size_t BLOCK = 128;

[[gnu::always_inline]] inline void mix(std::array<lanes, 16> &v, int a, int b, int c, int d,
                                       lanes x, lanes y)
{
    v[a] += v[b] + x;
    v[d] = sim_rotr(v[d] ^ v[a], 32);
    v[c] += v[d];
    v[b] = sim_rotr(v[b] ^ v[c], 24);
    v[a] += v[b] + y;
    v[d] = sim_rotr(v[d] ^ v[a], 16);
    v[c] += v[d];
    v[b] = sim_rotr(v[b] ^ v[c], 63);
}

template <size_t R>
[[gnu::always_inline]] inline void round(std::array<lanes, 16> &v, const std::array<lanes, 16> &m)
{
    constexpr const uint8_t *s = SIM_BLAKE2_SIGMA[R % 10];
    mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

template <size_t... R>
[[gnu::always_inline]] inline void rounds(std::array<lanes, 16> &v, const std::array<lanes, 16> &m,
                                          std::index_sequence<R...>)
{
    (round<R>(v, m), ...);
}

// One compression of a block of every lane; `counted` bytes so far.
[[gnu::always_inline]] inline void compress(std::array<lanes, 8> &h, const std::array<lanes, 16> &m,
                                            u64 counted, bool last)
{
    std::array<lanes, 16> v;
    for (size_t i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = sim_splat<lanes>(IV[i]);
    }
    v[12] ^= counted;
    if (last)
        v[14] = ~v[14];
    rounds(v, m, std::make_index_sequence<ROUNDS>{});
    for (size_t i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];
}

// The message words of one block of every lane; bytes past the input are zero.
[[gnu::always_inline]] inline std::array<lanes, 16> words(const uint8_t in[][SIM_AE_BLOCK],
                                                          size_t at)
{
    std::array<lanes, 16> m{};
    for (size_t i = 0; i < 16 && at + 8 * i < SIM_AE_BLOCK; ++i)
        for (size_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane)
            m[i][lane] = load_le64(in[lane] + at + 8 * i);
    return m;
}

[[gnu::always_inline]] inline void hash_lanes(uint8_t out[][SIM_AE_DIGEST],
                                              const uint8_t in[][SIM_AE_BLOCK])
{
    static_assert(SIM_AE_BLOCK > BLOCK && SIM_AE_BLOCK <= 2 * BLOCK && SIM_AE_BLOCK % 8 == 0);
    std::array<lanes, 8> h;
    for (size_t i = 0; i < 8; ++i)
        h[i] = sim_splat<lanes>(IV[i]);
    h[0] ^= 0x01010000 | SIM_AE_DIGEST; // no key, fan-out 1, depth 1
    compress(h, words(in, 0), BLOCK, false);
    compress(h, words(in, BLOCK), SIM_AE_BLOCK, true);
    for (size_t i = 0; i < SIM_AE_DIGEST / 8; ++i)
        for (size_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane)
            store_le64(out[lane] + 8 * i, h[i][lane]);
}

using lanes_fn = void (*)(uint8_t[][SIM_AE_DIGEST], const uint8_t[][SIM_AE_BLOCK]);

void one_by_one(uint8_t out[][SIM_AE_DIGEST], const uint8_t in[][SIM_AE_BLOCK])
{
    for (size_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane)
        blake2b(out[lane], in[lane], nullptr, SIM_AE_DIGEST, SIM_AE_BLOCK, 0);
}

// Eight lanes hash 15 to 17 million blocks a second with 512-bit vectors and
// 6.6 million with 256-bit ones, against 2.0 million one at a time with libb2.
#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v4")]] void wide_lanes(uint8_t out[][SIM_AE_DIGEST],
                                                  const uint8_t in[][SIM_AE_BLOCK])
{
    hash_lanes(out, in);
}

[[gnu::target("avx2")]] void half_wide_lanes(uint8_t out[][SIM_AE_DIGEST],
                                             const uint8_t in[][SIM_AE_BLOCK])
{
    hash_lanes(out, in);
}
#endif

lanes_fn pick_lanes()
{
#if defined(__x86_64__)
    return sim_pick_lanes<lanes_fn>(wide_lanes, half_wide_lanes, one_by_one);
#else
    return one_by_one;
#endif
}

} // namespace

void sim_blake2b_lanes(uint8_t out[][SIM_AE_DIGEST], const uint8_t in[][SIM_AE_BLOCK])
{
    static const lanes_fn fn = pick_lanes();
    fn(out, in);
}
