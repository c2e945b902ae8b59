// Tests of the vBlake hash: a known digest, input and output sizes, and that
// every input bit changes the digest.
#include "backend/vblake.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace
{

using digest = std::array<uint8_t, VBLAKE_OUTPUT_SIZE>;
using header = std::array<uint8_t, VBLAKE_INPUT_SIZE>;

digest hash_of(const uint8_t *in)
{
    digest out{};
    vblake_hash(out.data(), in);
    return out;
}

header counting_header()
{
    header h{};
    for (int i = 0; i < VBLAKE_INPUT_SIZE; ++i)
        h[i] = static_cast<uint8_t>(i);
    return h;
}

struct known_answer {
    const char *name;
    header input;
    digest expected; // out[0] first
};

class VblakeKnownAnswer : public ::testing::TestWithParam<known_answer>
{
};

TEST_P(VblakeKnownAnswer, Digest)
{
    const known_answer &c = GetParam();
    EXPECT_EQ(hash_of(c.input.data()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, VblakeKnownAnswer,
    ::testing::Values(
        known_answer{"zeros", header{}, {0x23, 0x5f, 0xce, 0x01, 0xd9, 0x43, 0x42, 0x61,
                                         0x18, 0x8e, 0x04, 0x6a, 0xe9, 0x7a, 0xca, 0x9e,
                                         0xdc, 0x85, 0x30, 0xae, 0x04, 0x2b, 0x58, 0x6c}},
        known_answer{"counting",
                     counting_header(),
                     {0xda, 0x36, 0x9b, 0xb7, 0x77, 0x6c, 0xf9, 0xe2, 0xac, 0x4f, 0x27, 0xa6,
                      0xfe, 0xb1, 0x70, 0x95, 0x38, 0x01, 0x47, 0x57, 0xe9, 0x44, 0xe0, 0x62}}),
    [](const ::testing::TestParamInfo<known_answer> &info) {
        return std::string(info.param.name);
    });

// Only the 64 input bytes are read and only 24 output bytes are written: a
// header inside a larger buffer hashes the same whatever follows it, and the
// bytes after the digest stay untouched.
TEST(Vblake, ReadsSixtyFourBytesWritesTwentyFour)
{
    const header h = counting_header();
    const digest expected = hash_of(h.data());
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xA5}, uint8_t{0xFF}}) {
        std::vector<uint8_t> in(2 * VBLAKE_INPUT_SIZE, fill);
        std::copy(h.begin(), h.end(), in.begin());
        std::vector<uint8_t> out(VBLAKE_OUTPUT_SIZE + 8, fill);
        vblake_hash(out.data(), in.data());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
        for (size_t i = VBLAKE_OUTPUT_SIZE; i < out.size(); ++i)
            EXPECT_EQ(out[i], fill) << "byte " << i << " overwritten";
    }
}

// Repeated calls keep no state between them.
TEST(Vblake, SameInputSameOutput)
{
    const header h = counting_header();
    const digest first = hash_of(h.data());
    header zeros{};
    (void)hash_of(zeros.data());
    EXPECT_EQ(hash_of(h.data()), first);
}

// Every single-bit change of the input gives its own digest, and changes it
// throughout rather than locally. The nonce the chips report lands in the
// last 4 bytes (the upper half of the eighth message word), so those bits
// are the ones the host check depends on.
TEST(Vblake, EveryInputBitChangesTheDigest)
{
    const header base = counting_header();
    const digest base_digest = hash_of(base.data());
    std::set<digest> seen{base_digest};
    for (int bit = 0; bit < VBLAKE_INPUT_SIZE * 8; ++bit) {
        header h = base;
        h[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        const digest d = hash_of(h.data());
        EXPECT_TRUE(seen.insert(d).second) << "bit " << bit;
        int equal_bytes = 0;
        for (int i = 0; i < VBLAKE_OUTPUT_SIZE; ++i)
            equal_bytes += d[i] == base_digest[i];
        EXPECT_LT(equal_bytes, 8) << "bit " << bit;
    }
}

} // namespace
