// Tests of the difficulty and target rules: bit difficulty, the grin29 target,
// beam's packed difficulty and the word and byte order of a target.
#include "pool/difficulty.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace
{

using target = std::array<uint8_t, 32>;

uint32_t word(const target &t, int w)
{
    return static_cast<uint32_t>(t[4 * w]) | static_cast<uint32_t>(t[4 * w + 1]) << 8 |
           static_cast<uint32_t>(t[4 * w + 2]) << 16 | static_cast<uint32_t>(t[4 * w + 3]) << 24;
}

// A target full of a pattern, so that a rule that forgets to clear or set
// a word shows.
target dirty_target()
{
    target t;
    t.fill(0xA5);
    return t;
}

// ---- Bit difficulty ---------------------------------------------------------

struct bits_case {
    const char *name;
    std::vector<uint8_t> bytes; // at least 8
    int expected;
};

class BitDifficulty : public ::testing::TestWithParam<bits_case>
{
};

TEST_P(BitDifficulty, LeadingZeroBitsOfFirstEightBytes)
{
    const bits_case &c = GetParam();
    EXPECT_EQ(bit_difficulty(c.bytes.data()), c.expected);
    // The vbk and ae slot members are this same count; grin29 and beam
    // report nothing through the slot.
    EXPECT_EQ(target_to_diff_vbk(c.bytes.data()), c.expected);
    EXPECT_EQ(target_to_diff_ae(c.bytes.data()), c.expected);
    EXPECT_EQ(target_to_diff_grin29(c.bytes.data()), 0);
    EXPECT_EQ(target_to_diff_beam(c.bytes.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BitDifficulty,
    ::testing::Values(bits_case{"top_bit_set", {0x80, 0, 0, 0, 0, 0, 0, 0}, 0},
                      bits_case{"byte0_is_1", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 7},
                      bits_case{"byte1_top_bit", {0x00, 0x80, 0, 0, 0, 0, 0, 0}, 8},
                      bits_case{"thirty_one", {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 31},
                      bits_case{"last_counted_bit", {0, 0, 0, 0, 0, 0, 0, 0x01}, 63},
                      bits_case{"all_zero", {0, 0, 0, 0, 0, 0, 0, 0}, 64},
                      // A ninth zero byte does not raise it past 64, and a ninth byte with
                      // bits set does not lower it.
                      bits_case{"ninth_zero_ignored", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64},
                      bits_case{"ninth_set_ignored", {0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, 64}),
    [](const ::testing::TestParamInfo<bits_case> &info) { return std::string(info.param.name); });

// ---- Grin29 target ------------------------------------------------------------

struct grin29_case {
    const char *name;
    double d;
    uint64_t expected;
};

class Grin29Target : public ::testing::TestWithParam<grin29_case>
{
};

TEST_P(Grin29Target, TopSixtyFourBits)
{
    const grin29_case &c = GetParam();
    EXPECT_EQ(grin29_target_from_diff(c.d), c.expected);

    // Filling clears words 0..5 and stores t little-endian in words 6 and 7;
    // the grin29 slot member fills the same way.
    target filled = dirty_target();
    grin29_fill_target(filled.data(), c.d);
    for (int w = 0; w < 6; ++w)
        EXPECT_EQ(word(filled, w), 0u) << "word " << w;
    EXPECT_EQ(word(filled, 6), static_cast<uint32_t>(c.expected));
    EXPECT_EQ(word(filled, 7), static_cast<uint32_t>(c.expected >> 32));

    target slot = dirty_target();
    diff_to_target_grin29(slot.data(), c.d);
    EXPECT_EQ(slot, filled);
}

constexpr uint64_t all_ones = 0xFFFFFFFFFFFFFFFFULL;

INSTANTIATE_TEST_SUITE_P(
    Cases, Grin29Target,
    ::testing::Values(grin29_case{"one", 1.0, 0xFFFF000000000000ULL},
                      grin29_case{"four", 4.0, 0x3FFFC00000000000ULL},
                      grin29_case{"d65536", 65536.0, 0x0000FFFF00000000ULL},
                      // 0xFFFF * 2^48 / 7 in double precision, then truncated.
                      grin29_case{"seven_truncates", 7.0, 0x2492249249249200ULL},
                      grin29_case{"huge_is_zero", 1e30, 0},
                      // A quotient at or above 2^64 saturates: d = 0 (infinity), d = 0.5,
                      // and d = 0xFFFF/0x10000, where the quotient is exactly 2^64.
                      grin29_case{"zero", 0.0, all_ones}, grin29_case{"half", 0.5, all_ones},
                      grin29_case{"exact_two_pow_64", 65535.0 / 65536.0, all_ones},
                      // Just below 1 but above that point the quotient still fits.
                      grin29_case{"just_below_one", 0.99999, 0xFFFFA7C57274C800ULL},
                      // Negative quotients and not-a-number give 0.
                      grin29_case{"negative", -1.0, 0}, grin29_case{"negative_small", -0.25, 0},
                      grin29_case{"negative_zero", -0.0, 0},
                      grin29_case{"nan", std::numeric_limits<double>::quiet_NaN(), 0},
                      grin29_case{"infinity", std::numeric_limits<double>::infinity(), 0}),
    [](const ::testing::TestParamInfo<grin29_case> &info) { return std::string(info.param.name); });

// The slots that convert nothing leave the target as it was.
TEST(DiffToTarget, BeamVbkAeLeaveTargetAlone)
{
    for (auto fn : {diff_to_target_beam, diff_to_target_vbk, diff_to_target_ae}) {
        target t = dirty_target();
        fn(t.data(), 4.0);
        EXPECT_EQ(t, dirty_target());
    }
}

// ---- Beam packed difficulty ----------------------------------------------------

struct beam_case {
    const char *name;
    uint32_t packed;
    double expected;
};

class BeamUnpack : public ::testing::TestWithParam<beam_case>
{
};

TEST_P(BeamUnpack, Exact)
{
    const beam_case &c = GetParam();
    EXPECT_EQ(beam_unpack_difficulty(c.packed), c.expected);
    EXPECT_EQ(beam_job_difficulty(int64_t{c.packed}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BeamUnpack,
    ::testing::Values(beam_case{"zero", 0x00000000u, 1.0}, beam_case{"order_one", 0x01000000u, 2.0},
                      beam_case{"order_24", 0x18000000u, 16777216.0},
                      beam_case{"half_mantissa", 0x00800000u, 1.5},
                      // 25 significant bits survive without rounding.
                      beam_case{"full_mantissa", 0x18FFFFFFu, 33554431.0},
                      beam_case{"top_order", 0xFF000000u, std::ldexp(1.0, 255)}),
    [](const ::testing::TestParamInfo<beam_case> &info) { return std::string(info.param.name); });

// A job's difficulty member: an integer counts by its low 32 bits; anything
// else is difficulty 1 with word 0 of the target cleared. Words 1..7 are
// always all ones.
TEST(BeamJob, DifficultyAndTarget)
{
    struct job_case {
        std::optional<int64_t> member;
        double difficulty;
        uint32_t word0;
    };
    const job_case cases[] = {
        {int64_t{0x01000000}, 2.0, 0x01000000u},
        {int64_t{0}, 1.0, 0u},
        {int64_t{0x101000000}, 2.0, 0x01000000u}, // bits above 32 dropped
        {int64_t{-1}, std::ldexp(33554431.0, 231), 0xFFFFFFFFu},
        {std::nullopt, 1.0, 0u},
    };
    for (const job_case &c : cases) {
        EXPECT_EQ(beam_job_difficulty(c.member), c.difficulty);
        target t = dirty_target();
        beam_fill_target(t.data(), c.member);
        EXPECT_EQ(word(t, 0), c.word0);
        for (int w = 1; w < 8; ++w)
            EXPECT_EQ(word(t, w), 0xFFFFFFFFu) << "word " << w;
    }
}

// ---- Target dump ------------------------------------------------------------------

std::string dump_of(const target &t, double difficulty)
{
    ::testing::internal::CaptureStdout();
    dump_target_diff(t.data(), difficulty);
    return ::testing::internal::GetCapturedStdout();
}

TEST(DumpTargetDiff, Grin29DifficultyFour)
{
    target t{};
    grin29_fill_target(t.data(), 4.0);
    EXPECT_EQ(dump_of(t, 4.0), "dump_target_diff, Targetdiff: 4.000000, Target(is useless): "
                               "3fffc000 00000000 00000000 00000000 00000000 00000000 "
                               "00000000 00000000 \n");
}

// Words go from 7 down to 0, each read little-endian.
TEST(DumpTargetDiff, WordOrderAndByteOrder)
{
    target t;
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(dump_of(t, 0.5), "dump_target_diff, Targetdiff: 0.500000, Target(is useless): "
                               "1f1e1d1c 1b1a1918 17161514 13121110 0f0e0d0c 0b0a0908 "
                               "07060504 03020100 \n");
}

} // namespace
