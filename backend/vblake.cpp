// vBlake, the proof-of-work hash of vbk: a 64-byte header to a 24-byte digest,
// used to recompute the depth of a chip's answer on the host.
#include "backend/vblake.h"

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include "common/general/byte_order.h"

namespace
{

constexpr std::array<uint64_t, 8> vblake_iv = {
    0x4BBF42C1F006AD9DULL, 0x5D11A8C3B5AEB12EULL, 0xA64AB78DC2774652ULL, 0xC67595724658F253ULL,
    0xB8864E79CB891E56ULL, 0x12ED593E29FB41A1ULL, 0xB1DA3AB63C60BAA8ULL, 0x6D20E50C1F954DEDULL,
};

// Round constants, indexed like the message words they are mixed with.
constexpr std::array<uint64_t, 16> vblake_c = {
    0xA51B6A89D489E800ULL, 0xD35B2E0E0B723800ULL, 0xA47B39A2AE9F9000ULL, 0x0C0EFA33E77E6488ULL,
    0x4F452FEC309911EBULL, 0x3CFCC66F74E1022CULL, 0x4606AD364DC879DDULL, 0xBBA055B53D47C800ULL,
    0x531655D90C59EB1BULL, 0xD1A00BA6DAE5B800ULL, 0x2FE452DA9632463EULL, 0x98A7B5496226F800ULL,
    0xBAFCD004F92CA000ULL, 0x64A39957839525E7ULL, 0xD859E6F081AAE000ULL, 0x63D980597B560E6BULL,
};

// The ten BLAKE2b message permutations, then the first six again for
// rounds 10 to 15.
constexpr int vblake_rounds = 16;
constexpr uint8_t vblake_sigma[vblake_rounds][16] = {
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
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
};

// Digest length 24, no key, fan-out 1, depth 1.
constexpr uint64_t vblake_param_word = 0x01010018ULL;
constexpr uint64_t vblake_block_bytes = 64;

using state = std::array<uint64_t, 16>;

// Every index is a template argument and every call is inlined, so the
// working vector never needs to live in memory: the compiler keeps it in
// registers (or plain spill slots) instead of an indexed array.
template <int A, int B, int C, int D>
[[gnu::always_inline]] inline void g(state &v, uint64_t first, uint64_t second)
{
    v[A] = v[A] + v[B] + first;
    v[D] = std::rotr(v[D] ^ v[A], 60);
    v[C] = v[C] + v[D];
    v[B] = std::rotr(v[B] ^ v[C], 43);
    v[A] = v[A] + v[B] + second;
    v[D] = std::rotr(v[D] ^ v[A], 5);
    v[C] = v[C] + v[D];
    v[B] = std::rotr(v[B] ^ v[C], 18);
    v[D] = ~v[D];
}

// k holds the message words already combined with their round constants;
// the odd schedule entry feeds the first addition of G.
template <size_t R> [[gnu::always_inline]] inline void round(state &v, const state &k)
{
    constexpr const uint8_t *s = vblake_sigma[R];
    g<0, 4, 8, 12>(v, k[s[1]], k[s[0]]);
    g<1, 5, 9, 13>(v, k[s[3]], k[s[2]]);
    g<2, 6, 10, 14>(v, k[s[5]], k[s[4]]);
    g<3, 7, 11, 15>(v, k[s[7]], k[s[6]]);
    g<0, 5, 10, 15>(v, k[s[9]], k[s[8]]);
    g<1, 6, 11, 12>(v, k[s[11]], k[s[10]]);
    g<2, 7, 8, 13>(v, k[s[13]], k[s[12]]);
    g<3, 4, 9, 14>(v, k[s[15]], k[s[14]]);
}

template <size_t... R>
[[gnu::always_inline]] inline void all_rounds(state &v, const state &k, std::index_sequence<R...>)
{
    (round<R>(v, k), ...);
}

} // namespace

void vblake_hash(uint8_t *out, const uint8_t *in)
{
    // Only the first block of the message is ever filled: words 8..15 are
    // zero, so their keyed form is the bare constant.
    state k;
    for (int i = 0; i < 8; ++i)
        k[i] = load_le64(in + 8 * i) ^ vblake_c[i];
    for (int i = 8; i < 16; ++i)
        k[i] = vblake_c[i];

    std::array<uint64_t, 8> h = vblake_iv;
    h[0] ^= vblake_param_word;

    state v;
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = vblake_iv[i];
    }
    v[12] ^= vblake_block_bytes;
    v[14] = ~v[14]; // the last (and only) block

    all_rounds(v, k, std::make_index_sequence<vblake_rounds>{});

    for (int i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];

    store_le64(out, h[0] ^ h[3] ^ h[6]);
    store_le64(out + 8, h[1] ^ h[4] ^ h[7]);
    store_le64(out + 16, h[2] ^ h[5]);
}
