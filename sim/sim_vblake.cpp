// A BLAKE2b relative on a single block: its own IV and round constants
// (mixed into every message word), sixteen rounds, rotations 60/43/5/18, a
// complemented d word at the end of each mix, and the eight state words
// folded to three. Written once over the word type, so that the chips'
// search can hash several headers at once in vector registers.
#include "sim/sim_vblake.h"

#include <array>
#include <utility>

#include "common/general/byte_order.h"
#include "sim/hash_lanes.h"

namespace
{

using u64 = uint64_t;
static_assert(SIM_VBLAKE_LANES == SIM_HASH_LANES);

constexpr std::array<u64, 8> IV = {
    0x4BBF42C1F006AD9Dull, 0x5D11A8C3B5AEB12Eull, 0xA64AB78DC2774652ull, 0xC67595724658F253ull,
    0xB8864E79CB891E56ull, 0x12ED593E29FB41A1ull, 0xB1DA3AB63C60BAA8ull, 0x6D20E50C1F954DEDull,
};

constexpr std::array<u64, 16> C = {
    0xA51B6A89D489E800ull, 0xD35B2E0E0B723800ull, 0xA47B39A2AE9F9000ull, 0x0C0EFA33E77E6488ull,
    0x4F452FEC309911EBull, 0x3CFCC66F74E1022Cull, 0x4606AD364DC879DDull, 0xBBA055B53D47C800ull,
    0x531655D90C59EB1Bull, 0xD1A00BA6DAE5B800ull, 0x2FE452DA9632463Eull, 0x98A7B5496226F800ull,
    0xBAFCD004F92CA000ull, 0x64A39957839525E7ull, 0xD859E6F081AAE000ull, 0x63D980597B560E6Bull,
};

// Rounds 10..15 reuse the permutations of rounds 0..5.
constexpr int ROUNDS = 16;

// The odd schedule entry feeds the first addition, the even one the second.
template <typename W>
[[gnu::always_inline]] inline void mix(std::array<W, 16> &v, int a, int b, int c, int d, W first,
                                       W second)
{
    v[a] += v[b] + first;
    v[d] = sim_rotr(v[d] ^ v[a], 60);
    v[c] += v[d];
    v[b] = sim_rotr(v[b] ^ v[c], 43);
    v[a] += v[b] + second;
    v[d] = sim_rotr(v[d] ^ v[a], 5);
    v[c] += v[d];
    v[b] = sim_rotr(v[b] ^ v[c], 18);
    v[d] = ~v[d];
}

// One round with its permutation row known at compile time: the message
// words come from fixed places and the rounds unroll, which hashes about a
// third faster than a loop over SIGMA rows.
template <size_t R, typename W>
[[gnu::always_inline]] inline void round(std::array<W, 16> &v, const std::array<W, 16> &k)
{
    constexpr const uint8_t *s = SIM_BLAKE2_SIGMA[R % 10];
    mix(v, 0, 4, 8, 12, k[s[1]], k[s[0]]);
    mix(v, 1, 5, 9, 13, k[s[3]], k[s[2]]);
    mix(v, 2, 6, 10, 14, k[s[5]], k[s[4]]);
    mix(v, 3, 7, 11, 15, k[s[7]], k[s[6]]);
    mix(v, 0, 5, 10, 15, k[s[9]], k[s[8]]);
    mix(v, 1, 6, 11, 12, k[s[11]], k[s[10]]);
    mix(v, 2, 7, 8, 13, k[s[13]], k[s[12]]);
    mix(v, 3, 4, 9, 14, k[s[15]], k[s[14]]);
}

template <typename W, size_t... R>
[[gnu::always_inline]] inline void rounds(std::array<W, 16> &v, const std::array<W, 16> &k,
                                          std::index_sequence<R...>)
{
    (round<R>(v, k), ...);
}

// The digest's three words from the block's eight message words.
template <typename W>
[[gnu::always_inline]] inline std::array<W, 3> digest(const std::array<W, 8> &m)
{
    std::array<W, 16> k; // message words with their round constants
    for (size_t i = 0; i < 16; ++i)
        k[i] = (i < 8 ? m[i] : W{}) ^ C[i];

    std::array<W, 8> h;
    for (size_t i = 0; i < 8; ++i)
        h[i] = sim_splat<W>(IV[i]);
    h[0] ^= 0x01010018; // 24-byte digest, no key, fan-out 1, depth 1

    std::array<W, 16> v;
    for (size_t i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = sim_splat<W>(IV[i]);
    }
    v[12] ^= SIM_VBLAKE_IN; // bytes counted: one whole block
    v[14] = ~v[14];         // this block is the last

    rounds(v, k, std::make_index_sequence<ROUNDS>{});
    for (size_t i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];
    return {h[0] ^ h[3] ^ h[6], h[1] ^ h[4] ^ h[7], h[2] ^ h[5]};
}

} // namespace

void sim_vblake(uint8_t out[SIM_VBLAKE_OUT], const uint8_t in[SIM_VBLAKE_IN])
{
    std::array<u64, 8> m;
    for (size_t i = 0; i < 8; ++i)
        m[i] = load_le64(in + 8 * i);
    const std::array<u64, 3> d = digest(m);
    for (size_t i = 0; i < 3; ++i)
        store_le64(out + 8 * i, d[i]);
}

namespace
{

template <typename W>
[[gnu::always_inline]] inline void vector_lanes(uint8_t out[][SIM_VBLAKE_OUT],
                                                const uint8_t in[][SIM_VBLAKE_IN])
{
    std::array<W, 8> m;
    for (size_t i = 0; i < 8; ++i)
        for (size_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane)
            m[i][lane] = load_le64(in[lane] + 8 * i);
    const std::array<W, 3> d = digest(m);
    for (size_t i = 0; i < 3; ++i)
        for (size_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane)
            store_le64(out[lane] + 8 * i, d[i][lane]);
}

void scalar_lanes(uint8_t out[][SIM_VBLAKE_OUT], const uint8_t in[][SIM_VBLAKE_IN])
{
    for (size_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane)
        sim_vblake(out[lane], in[lane]);
}

using lanes_fn = void (*)(uint8_t[][SIM_VBLAKE_OUT], const uint8_t[][SIM_VBLAKE_IN]);

// Eight lanes hash about 22 million blocks a second with 512-bit vectors and
// about 10 million with 256-bit ones, against about 6 million one block at a
// time, and 3.3 million split into SSE2's 128-bit registers.
#if defined(__x86_64__)
[[gnu::target("arch=x86-64-v4")]] void wide_lanes(uint8_t out[][SIM_VBLAKE_OUT],
                                                  const uint8_t in[][SIM_VBLAKE_IN])
{
    vector_lanes<sim_lanes>(out, in);
}

[[gnu::target("avx2")]] void half_wide_lanes(uint8_t out[][SIM_VBLAKE_OUT],
                                             const uint8_t in[][SIM_VBLAKE_IN])
{
    vector_lanes<sim_lanes>(out, in);
}
#endif

lanes_fn pick_lanes()
{
#if defined(__x86_64__)
    return sim_pick_lanes<lanes_fn>(wide_lanes, half_wide_lanes, scalar_lanes);
#else
    return scalar_lanes;
#endif
}

} // namespace

void sim_vblake_lanes(uint8_t out[][SIM_VBLAKE_OUT], const uint8_t in[][SIM_VBLAKE_IN])
{
    static const lanes_fn fn = pick_lanes();
    fn(out, in);
}
