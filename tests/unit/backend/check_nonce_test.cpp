// Tests of the host-side grading of chip answers: depth thresholds, the
// recomputed vbk and ae depths, and answers checked against their own slot.
#include "backend/check_nonce.h"

#include <gtest/gtest.h>

#include <array>
#include <blake2.h>
#include <cstring>
#include <string>

#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vblake.h"
#include "core/log.h"
#include "pool/difficulty.h"
#include "reply_frames.h"

namespace
{

// ---- The grading rule ------------------------------------------------------------

struct grade_case {
    int depth;
    int chip_diff;
    uint32_t target_bits;
    int expected;
};

class Grading : public ::testing::TestWithParam<grade_case>
{
};

TEST_P(Grading, ThresholdsAreStrict)
{
    const grade_case &c = GetParam();
    EXPECT_EQ(grade_nonce_depth(c.depth, c.chip_diff, c.target_bits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Depths, Grading,
    ::testing::Values(grade_case{26, 26, 27, CHECK_HW_ERROR},      // 26 is not deep enough
                      grade_case{0, 0, 0, CHECK_HW_ERROR},         // nor is nothing
                      grade_case{27, 27, 27, CHECK_SHARE},         // as deep as the pool asks
                      grade_case{27, 27, 28, CHECK_BELOW_TARGET},  // one bit short
                      grade_case{27, 28, 27, CHECK_DIFF_MISMATCH}, // the chip claims more
                      grade_case{30, 29, 27, CHECK_DIFF_MISMATCH}, // ... or less
                      grade_case{64, 127, 27, CHECK_DIFF_MISMATCH},
                      grade_case{64, 64, 0xFFFFFFFF, CHECK_BELOW_TARGET}));

// ---- vbk: vBlake of the slot's header with the nonce in bytes 60..63 --------------

// Found by searching the nonces of this header: the hash with the nonce
// written big-endian at bytes 60..63 is exactly 26 and 27 bits deep.
constexpr uint32_t VBK_NONCE_DEPTH_26 = 0x06da84d3;
constexpr uint32_t VBK_NONCE_DEPTH_27 = 0x0bf58ffe;

std::array<uint8_t, 64> vbk_search_header()
{
    std::array<uint8_t, 64> h{};
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(i * 37 + 11);
    return h;
}

int vbk_depth(std::array<uint8_t, 64> header, uint32_t nonce)
{
    header[60] = static_cast<uint8_t>(nonce >> 24);
    header[61] = static_cast<uint8_t>(nonce >> 16);
    header[62] = static_cast<uint8_t>(nonce >> 8);
    header[63] = static_cast<uint8_t>(nonce);
    std::array<uint8_t, VBLAKE_OUTPUT_SIZE> hash;
    vblake_hash(hash.data(), header.data());
    return bit_difficulty(hash.data());
}

class CheckNonceVbk : public ::testing::Test
{
  protected:
    table_chain chain{backend_template_vbk, 64};

    // Packs the search header (its last four bytes spoiled, as the chips
    // overwrite them) for a pool wanting target_bits, and decodes the chip's
    // reply for that work as the scanhash thread does.
    ans_vbk answer(uint32_t nonce, uint8_t chip_diff, uint32_t target_bits)
    {
        work_vbk w{};
        w.header = vbk_search_header();
        w.header[60] = w.header[61] = w.header[62] = w.header[63] = 0xFF;
        w.target_bits = target_bits;
        const auto packet = chain.pack(&w);
        const auto reply = vbk_reply(nonce, chip_diff, packet[4]);
        ans_vbk ans{};
        uint8_t nonce_out[4];
        uint32_t chip;
        EXPECT_EQ(chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out, &chip),
                  NONCE_REPLY_OK);
        return ans;
    }
    int check(const ans_vbk &ans) { return chain.rt.check_nonce(&chain.rt, &ans); }
};

TEST_F(CheckNonceVbk, SearchedNoncesHaveTheirDepths)
{
    // Nonce 0x0bf58ffe puts 0b f5 8f fe at bytes 60..63; any other order
    // hashes to something else.
    EXPECT_EQ(vbk_depth(vbk_search_header(), VBK_NONCE_DEPTH_26), 26);
    EXPECT_EQ(vbk_depth(vbk_search_header(), VBK_NONCE_DEPTH_27), 27);
    EXPECT_LT(vbk_depth(vbk_search_header(), __builtin_bswap32(VBK_NONCE_DEPTH_27)), 26);
}

TEST_F(CheckNonceVbk, GradesTheRecomputedHash)
{
    struct {
        uint32_t nonce;
        uint8_t chip_diff;
        uint32_t pool;
        int expected;
    } const cases[] = {
        {VBK_NONCE_DEPTH_26, 26, 27, CHECK_HW_ERROR},      // even when the chip agrees
        {VBK_NONCE_DEPTH_27, 27, 27, CHECK_SHARE},         // exactly the pool's depth
        {VBK_NONCE_DEPTH_27, 27, 28, CHECK_BELOW_TARGET},  // one bit short of the pool
        {VBK_NONCE_DEPTH_27, 28, 27, CHECK_DIFF_MISMATCH}, // the chip claims 28
        {VBK_NONCE_DEPTH_27, 27, 0, CHECK_SHARE},
        // Byte-swapped, the nonce is no solution: the order of bytes 60..63 matters.
        {__builtin_bswap32(VBK_NONCE_DEPTH_27), 27, 27, CHECK_HW_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.nonce << std::dec << " chip "
                                          << int(c.chip_diff) << " pool " << c.pool);
        EXPECT_EQ(check(answer(c.nonce, c.chip_diff, c.pool)), c.expected);
    }
}

TEST_F(CheckNonceVbk, EachAnswerIsCheckedAgainstItsOwnSlot)
{
    const ans_vbk share = answer(VBK_NONCE_DEPTH_27, 27, 27);
    // A newer work with another header in the next slot does not disturb it.
    work_vbk other{};
    other.header.fill(0x5A);
    other.target_bits = 40;
    chain.pack(&other);
    EXPECT_EQ(check(share), CHECK_SHARE);
}

// Logs at debug level only, with the depths that decided.
class DebugLog : public ::testing::Test
{
  protected:
    int saved = opt_log_level.load();
    bool colours = use_colors.load();
    void SetUp() override
    {
        opt_log_level = LOG_LEVEL_DEBUG;
        use_colors = false;
    }
    void TearDown() override
    {
        opt_log_level = saved;
        use_colors = colours;
    }
};

TEST_F(DebugLog, VbkMessagesNameTheDepths)
{
    table_chain chain(backend_template_vbk, 64);
    work_vbk w{};
    w.header = vbk_search_header();
    w.target_bits = 27;
    chain.pack(&w);

    ans_vbk ans{};
    ans.work_slot = 0;
    ans.nonce = VBK_NONCE_DEPTH_26;
    ans.chip_diff = 26;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(chain.rt.check_nonce(&chain.rt, &ans), CHECK_HW_ERROR);
    ans.nonce = VBK_NONCE_DEPTH_27;
    ans.chip_diff = 28;
    EXPECT_EQ(chain.rt.check_nonce(&chain.rt, &ans), CHECK_DIFF_MISMATCH);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("check_nonce_vbk hw error diff 26 26 expected diff 27 nonce 6da84d3\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("nonce bf58ffe DIFF not match (28:27) not reach pool 27\n"),
              std::string::npos)
        << out;
}

// ---- ae: BLAKE2b-256 over the answer's 168 bytes ---------------------------------

// Found by searching the first four bytes (little-endian counter) of this
// block: its BLAKE2b-256 digest is exactly 26 and 27 bits deep.
constexpr uint32_t AE_PREFIX_DEPTH_26 = 0x26317f4e;
constexpr uint32_t AE_PREFIX_DEPTH_27 = 0x02ee8c52;

std::array<uint8_t, 168> ae_block(uint32_t prefix)
{
    std::array<uint8_t, 168> r{};
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<uint8_t>(i * 13 + 5);
    for (int i = 0; i < 4; ++i)
        r[static_cast<size_t>(i)] = static_cast<uint8_t>(prefix >> (8 * i));
    return r;
}

int ae_depth(const std::array<uint8_t, 168> &block)
{
    std::array<uint8_t, 32> digest{};
    blake2b(digest.data(), block.data(), nullptr, digest.size(), block.size(), 0);
    return bit_difficulty(digest.data());
}

TEST(CheckNonceAe, SearchedBlocksHaveTheirDepths)
{
    EXPECT_EQ(ae_depth(ae_block(AE_PREFIX_DEPTH_26)), 26);
    EXPECT_EQ(ae_depth(ae_block(AE_PREFIX_DEPTH_27)), 27);
}

TEST(CheckNonceAe, GradesTheDigestOfTheResultData)
{
    table_chain chain(backend_template_ae, 128);
    struct {
        uint32_t prefix;
        uint8_t chip_diff;
        uint32_t pool;
        int expected;
    } const cases[] = {
        {AE_PREFIX_DEPTH_26, 26, 27, CHECK_HW_ERROR},
        {AE_PREFIX_DEPTH_27, 27, 27, CHECK_SHARE},
        {AE_PREFIX_DEPTH_27, 27, 28, CHECK_BELOW_TARGET},
        {AE_PREFIX_DEPTH_27, 26, 27, CHECK_DIFF_MISMATCH},
        {AE_PREFIX_DEPTH_27 ^ 1, 27, 27, CHECK_HW_ERROR}, // one bit changed: no solution
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.prefix << std::dec << " chip "
                                          << int(c.chip_diff) << " pool " << c.pool);
        work_ae w{};
        w.target_bits = c.pool;
        const auto packet = chain.pack(&w);
        const auto block = ae_block(c.prefix);
        const auto reply = ae_reply(0x80, c.chip_diff, packet[4], block.data());
        ans_ae ans{};
        uint8_t nonce_out[4];
        uint32_t chip;
        ASSERT_EQ(chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out, &chip),
                  NONCE_REPLY_OK);
        EXPECT_EQ(chain.rt.check_nonce(&chain.rt, &ans), c.expected);
    }
}

TEST_F(DebugLog, AeHardwareErrorMessage)
{
    table_chain chain(backend_template_ae, 128);
    work_ae w{};
    w.target_bits = 30;
    chain.pack(&w);
    ans_ae ans{};
    ans.result_data = ae_block(AE_PREFIX_DEPTH_26);
    ans.chip_diff = 26;
    ans.nonce = 0xabc;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(chain.rt.check_nonce(&chain.rt, &ans), CHECK_HW_ERROR);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("check_nonce_ae hw error diff 26 26 expected diff 30 nonce abc\n"),
              std::string::npos)
        << out;
}

// ---- grin29 and beam: the pool judges ------------------------------------------

TEST(CheckNoncePoolJudged, Grin29AndBeamAcceptEverything)
{
    ans_grin29 g{};
    g.solution.fill(0xFF);
    ans_beam b{};
    b.nonce = ~0ull;
    EXPECT_EQ(backend_template_grin29.check_nonce(nullptr, &g), CHECK_SHARE);
    EXPECT_EQ(backend_template_beam.check_nonce(nullptr, &b), CHECK_SHARE);
}

} // namespace
