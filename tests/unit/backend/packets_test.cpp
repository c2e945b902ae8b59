// Tests of work packets and nonce replies for every algorithm: header, slot and
// checksum, slot reuse, and replies decoded back to their job.
#include "backend/packets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "backend/crc.h"
#include "backend/runtime.h"
#include "reply_frames.h"

namespace
{

using bytes = std::vector<uint8_t>;

// ---- Work packets -------------------------------------------------------------

// One work of each algorithm with a recognisable header; the packet carries
// the header and nothing else of the record.
struct packet_case {
    // gtest builds the test's name from this text, so it must be unique within the list and hold
    // only letters, digits and underscores.
    const char *name;
    const backend_template *tmpl;
    size_t header_len;
    // The value expected in byte 3 of the packet. It can exceed header_len: 0xF6 is 246, or 238 +
    // 8, and 0x28 is 40, or 32 + 8, while for vbk and ae it equals the header length.
    uint8_t payload_len;
    // A plain function pointer, so that the one test body can pack four unrelated record types;
    // each case supplies its own instantiation of pack_with_header.
    bytes (*pack)(table_chain &chain, const bytes &header);
};

// Builds a Work around the given header and returns the packet the chain makes of it. The copy
// below takes its length from the record and not from the argument, so header must hold at least
// w.header.size() bytes; a smaller header_len in a case would read past its end.
template <class Work> bytes pack_with_header(table_chain &chain, const bytes &header)
{
    Work w{};
    w.pool_id = 3;
    w.job_id = 77;
    memcpy(w.header.data(), header.data(), w.header.size());
    // Fields that stay on the host must not leak into the packet.
    if constexpr (requires { w.start_nonce; })
        w.start_nonce = 0xFFFFFFFFFFFFFFFFull;
    // Because w depends on the template parameter, naming a member that Work lacks makes the
    // requires expression false instead of failing to compile, and the branch is dropped. That
    // lets records with different host-only fields share this template.
    if constexpr (requires { w.extra; })
        w.extra.fill(0xEE);
    if constexpr (requires { w.target_bits; })
        w.target_bits = 0xFFFFFFFF;
    return chain.pack(&w);
}

class WorkPacket : public ::testing::TestWithParam<packet_case>
{
};

// Packs one header twice into a fresh chain, then takes the first packet apart: five leading
// bytes, payload, checksum. The second packet serves only to show that the slot byte advances from
// 0 to 1.
TEST_P(WorkPacket, CarriesHeaderSlotAndChecksum)
{
    const packet_case &c = GetParam();
    table_chain chain(*c.tmpl);
    bytes header(c.header_len);
    // The step of 3 is odd, so the values, taken modulo 256, do not repeat within 256 bytes: 0x11,
    // 0x14, 0x17 and so on, wrapping to 0x01 at i = 80. A shifted, swapped or dropped header byte
    // therefore shows up in the payload comparison.
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<uint8_t>(0x11 + 3 * i);

    ::testing::internal::CaptureStdout();
    const bytes first = c.pack(chain, header);
    // An identical header twice running makes vbk print its repeated-work warning, which is one
    // reason why both calls sit inside the stdout capture.
    const bytes second = c.pack(chain, header);
    ::testing::internal::GetCapturedStdout();

    // Seven bytes surround the payload: five before it and two of checksum after it. This is an
    // ASSERT because the checks below index up to 6 + payload_len and would run off a shorter
    // packet.
    ASSERT_EQ(first.size(), static_cast<size_t>(c.payload_len) + 7);
    EXPECT_EQ(bytes(first.begin(), first.begin() + 5), (bytes{0x55, 0xAA, 0x20, c.payload_len, 0}));
    EXPECT_EQ(second[4], 1) << "each work takes the next slot";

    bytes payload(header);
    payload.resize(c.payload_len, 0); // grin29 and beam: 8 zero bytes follow
    EXPECT_EQ(bytes(first.begin() + 5, first.begin() + 5 + c.payload_len), payload);

    // The sum skips 55 AA and starts at the 0x20 byte, so it covers three leading bytes plus the
    // payload, 249 bytes for grin29. It is stored high byte first, as the next two checks require.
    const uint16_t crc = QX_CRC16(first.data() + 2, c.payload_len + 3u);
    EXPECT_EQ(first[5 + c.payload_len], crc >> 8);
    EXPECT_EQ(first[6 + c.payload_len], crc & 0xFF);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, WorkPacket,
    ::testing::Values(
        packet_case{"grin29", &backend_template_grin29, 238, 0xF6, pack_with_header<work_grin29>},
        packet_case{"beam", &backend_template_beam, 32, 0x28, pack_with_header<work_beam>},
        packet_case{"vbk", &backend_template_vbk, 64, 0x40, pack_with_header<work_vbk>},
        packet_case{"ae", &backend_template_ae, 80, 0x50, pack_with_header<work_ae>}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares a whole packet with literal bytes. The parameterised test recomputes the checksum with
// QX_CRC16 itself, so this fixed value is what ties the packet to a checksum not calculated at run
// time.
TEST(WorkPacketGrin29, ZeroHeaderInFreshTableIsTheKnownPacket)
{
    table_chain chain(backend_template_grin29);
    work_grin29 w{};
    ::testing::internal::CaptureStdout();
    const bytes packet = chain.pack(&w);
    const std::string out = ::testing::internal::GetCapturedStdout();

    bytes expected{0x55, 0xAA, 0x20, 0xF6, 0x00};
    expected.resize(5 + 246, 0);
    // CRC-16/CCITT-FALSE of 20 F6 00 and 246 zero bytes.
    expected.push_back(0x4C);
    expected.push_back(0xD2);
    EXPECT_EQ(packet, expected);

    std::string dump = "grin29 dump work poolid 0 jobid 0 start_nonce 0\n";
    // The dump covers the 238 header bytes only; the 8 zero bytes that fill the payload up to 246
    // are not printed.
    for (int i = 0; i < 238; ++i)
        dump += "00 ";
    dump += "\n";
    EXPECT_EQ(out, dump);
}

TEST(WorkPacketGrin29, DumpShowsEveryHeaderByteAsTwoHexDigits)
{
    table_chain chain(backend_template_grin29);
    work_grin29 w{};
    w.pool_id = 5;
    w.job_id = 9;
    w.start_nonce = 7;
    // The sum wraps at the fourth byte: F0, F7, FE, then 0x105 cut to 05. Small values like that
    // one prove that the dump keeps the leading zero.
    for (size_t i = 0; i < w.header.size(); ++i)
        w.header[i] = static_cast<uint8_t>(0xF0 + 7 * i); // every digit, both halves
    ::testing::internal::CaptureStdout();
    chain.pack(&w);
    const std::string out = ::testing::internal::GetCapturedStdout();

    std::string dump = "grin29 dump work poolid 5 jobid 9 start_nonce 7\n";
    for (uint8_t b : w.header) {
        // Two digits, a space and the terminator fill the four bytes exactly.
        char hex[4];
        snprintf(hex, sizeof hex, "%02x ", b);
        dump += hex;
    }
    dump += "\n";
    EXPECT_EQ(out, dump);
}

// The slot travels in a single byte, so a chain has 256 of them and the next work overwrites the
// oldest. A reply that names a reused slot is then credited to the newer work, which this test
// pins down.
TEST(WorkPacketGrin29, The257thWorkReusesSlotZero)
{
    table_chain chain(backend_template_grin29, 64);
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 256; ++i) {
        work_grin29 w{};
        w.pool_id = 1;
        w.job_id = i;
        // Each pack must hand out slots in order from 0 to 255; the ASSERT stops at the first gap,
        // since the reuse check after the loop means nothing without a full round.
        ASSERT_EQ(chain.pack(&w)[4], i);
    }
    work_grin29 late{};
    late.pool_id = 2;
    late.job_id = 1000;
    const bytes packet = chain.pack(&late);

    ans_grin29 ans{};
    uint8_t nonce[8];
    uint32_t chip = 0;
    const bytes reply = grin29_reply(0x42, 0, 0);
    // The reply was built without a pool or job, so the values checked below can only come from
    // the chain's slot table.
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce, &chip);
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(packet[4], 0);
    EXPECT_EQ(r, NONCE_REPLY_OK);
    EXPECT_EQ(ans.pool_id, 2u) << "slot 0 now names the newer work";
    EXPECT_EQ(ans.job_id, 1000);
}

// ---- vbk's repeated-work warning ----------------------------------------------

work_vbk vbk_work(uint8_t seed)
{
    work_vbk w{};
    // Headers made from two different seeds differ at every position, so the tests can tell one
    // work from another by any part of its header.
    for (size_t i = 0; i < w.header.size(); ++i)
        w.header[i] = static_cast<uint8_t>(seed + i);
    return w;
}

// The search resumes one character after each hit, so overlapping matches would be counted too.
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The remembered last header is shared by all chains, not kept per chain, so the outcome depends
// on the order of the pack calls, including those made by earlier tests in the same process.
TEST(WorkPacketVbk, SameHeaderTwiceInARowWarnsAcrossChains)
{
    table_chain first(backend_template_vbk);
    table_chain second(backend_template_vbk);
    const work_vbk prime = vbk_work(0xC0);
    const work_vbk same = vbk_work(0x31);
    const work_vbk other = vbk_work(0x52);

    first.pack(&prime); // whatever ran before, the last header is now this one
    ::testing::internal::CaptureStdout();
    first.pack(&same);
    second.pack(&same); // the same header again, from another chain: slot 0 there
    first.pack(&other);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // Only the second pack of the same header repeats its predecessor. The steps from prime to
    // same and from same to other are both changes, so a count of 2 or more would mean a false
    // warning.
    EXPECT_EQ(count_of(out, "found repeat work"), 1u) << out;
    // The header sits in slot 1 of the first chain, where prime took slot 0, and in slot 0 of the
    // second, whose pack call is the one that repeats.
    std::string dump = "dump work wc 0:";
    for (uint8_t b : same.header) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x ", b);
        dump += hex;
    }
    EXPECT_NE(out.find(dump + "\n"), std::string::npos) << out;
}

// ---- Nonce replies --------------------------------------------------------------

TEST(NonceReplyGrin29, DecodesAndAttributesChipFromAddressByte)
{
    table_chain chain(backend_template_grin29, 64);
    work_grin29 w{};
    w.pool_id = 5;
    // A negative id shows that the sign survives the trip through the slot table and back into the
    // answer.
    w.job_id = -9;
    ::testing::internal::CaptureStdout();
    chain.pack(&w);

    // The top nonce byte is the chip address: 0x80 / 64 is chip 2.
    const uint64_t nonce = 0x8011223344556677ull;
    const bytes reply = grin29_reply(nonce, 0, 0x30);
    ans_grin29 ans{};
    std::array<uint8_t, 8> nonce_out{};
    // With an interval of 64 a one-byte address gives chips 0 to 3, so 99 can't be mistaken for a
    // decoded index and shows whether the decoder wrote here.
    uint32_t chip = 99;
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out.data(), &chip);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(r, NONCE_REPLY_OK);
    EXPECT_EQ(chip, 2u);
    EXPECT_EQ(ans.chip, 2u);
    EXPECT_EQ(ans.pool_id, 5u);
    EXPECT_EQ(ans.job_id, -9);
    EXPECT_EQ(ans.nonce, nonce);
    // The solution is compared with the raw frame from byte 13 on. The length comes from
    // ans.solution, so the reply must be at least that long past byte 13.
    EXPECT_TRUE(std::equal(ans.solution.begin(), ans.solution.end(), reply.begin() + 13));
    // The copied nonce is laid out low byte first, 0x77 to 0x80, while the printed line shows the
    // same number from its high digit.
    EXPECT_EQ(nonce_out, (std::array<uint8_t, 8>{0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x80}));
    EXPECT_NE(out.find("asic 2 nonce: 8011223344556677 addrInterval 64\n"), std::string::npos)
        << out;
}

TEST(NonceReplyBeam, SolutionFrameDecodesWithoutChip)
{
    // No interval is passed, unlike in the grin29 test, because the decoder takes no chip index
    // from a beam reply.
    table_chain chain(backend_template_beam);
    work_beam w{};
    w.pool_id = 1;
    w.job_id = 4242;
    chain.pack(&w);

    const uint64_t nonce = 0x0102030405060708ull;
    const bytes reply = beam_reply(nonce, 0, 0x90);
    ans_beam ans{};
    std::array<uint8_t, 8> nonce_out{};
    uint32_t chip = 99;
    ::testing::internal::CaptureStdout();
    // The capture began after pack, so the exact comparison below covers only what decoding
    // prints.
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out.data(), &chip);
    const std::string out = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(r, NONCE_REPLY_OK);
    EXPECT_EQ(out, "pakcet_2_nonce_beam:\n");
    EXPECT_EQ(chip, 99u) << "beam replies name no chip";
    EXPECT_EQ(ans.chip, 0u);
    EXPECT_EQ(ans.pool_id, 1u);
    EXPECT_EQ(ans.job_id, 4242);
    EXPECT_EQ(ans.nonce, nonce);
    EXPECT_TRUE(std::equal(ans.solution.begin(), ans.solution.end(), reply.begin() + 13));
    uint64_t copied;
    memcpy(&copied, nonce_out.data(), 8);
    EXPECT_EQ(copied, nonce);
}

TEST(NonceReplyVbk, DecodesBigEndianNonceAndSlotData)
{
    table_chain chain(backend_template_vbk, 64);
    work_vbk w = vbk_work(0x07);
    w.pool_id = 2;
    w.job_id = 31;
    w.job_tag = 0xCAFEF00D;
    // This work has a different header and none of the ids given to w. If the decoder looked in
    // slot 0 whatever the reply said, the checks of pool, job, tag and header tail would fail.
    const work_vbk before = vbk_work(0x70);
    chain.pack(&before); // slot 0
    chain.pack(&w);      // slot 1

    // Top nonce byte 0xC0 / 64: chip 3; bit 7 of the depth byte is not depth.
    const bytes reply = vbk_reply(0xC0123456, 0x80 | 29, 1);
    ans_vbk ans{};
    std::array<uint8_t, 4> nonce_out{};
    uint32_t chip = 99;
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out.data(), &chip);

    ASSERT_EQ(r, NONCE_REPLY_OK);
    EXPECT_EQ(ans.nonce, 0xC0123456u);
    EXPECT_EQ(chip, 3u);
    EXPECT_EQ(ans.chip, 3u);
    // The byte sent was 0x80 | 29, or 0x9D; the decoder has to drop the top bit to arrive at 29.
    EXPECT_EQ(ans.chip_diff, 29);
    EXPECT_EQ(ans.work_slot, 1);
    EXPECT_EQ(ans.pool_id, 2u);
    EXPECT_EQ(ans.job_id, 31);
    EXPECT_EQ(ans.job_tag, 0xCAFEF00Du);
    // The tail starts at header byte 36. Here its first byte is 0x07 + 36 = 0x2B, whereas the work
    // in slot 0 would give 0x70 + 36 = 0x94. A 64-byte header leaves at most 28 bytes for it.
    EXPECT_TRUE(std::equal(ans.header_tail.begin(), ans.header_tail.end(), w.header.begin() + 36));
    uint32_t copied;
    memcpy(&copied, nonce_out.data(), 4);
    EXPECT_EQ(copied, 0xC0123456u);
}

TEST(NonceReplyAe, DecodesLittleEndianNonceAndResultData)
{
    table_chain chain(backend_template_ae, 128);
    work_ae w{};
    w.pool_id = 6;
    w.job_id = 8;
    chain.pack(&w);

    std::array<uint8_t, 168> result{};
    // A step of 7 never repeats a value within the 168 bytes, even after it wraps (i = 37 gives
    // 259, stored as 3), so result data copied from a wrong offset is noticed.
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = static_cast<uint8_t>(7 * i);
    // The low nonce byte (byte 3) is the chip address: 0x80 / 128 is chip 1.
    const bytes reply = ae_reply(0xA1B2C380, 0x80 | 30, 0, result.data());
    ans_ae ans{};
    std::array<uint8_t, 4> nonce_out{};
    uint32_t chip = 99;
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out.data(), &chip);

    ASSERT_EQ(r, NONCE_REPLY_OK);
    EXPECT_EQ(ans.nonce, 0xA1B2C380u);
    EXPECT_EQ(chip, 1u);
    EXPECT_EQ(ans.chip, 1u);
    EXPECT_EQ(ans.chip_diff, 30);
    EXPECT_EQ(ans.work_slot, 0);
    EXPECT_EQ(ans.pool_id, 6u);
    EXPECT_EQ(ans.job_id, 8);
    EXPECT_EQ(ans.result_data, result);
    uint32_t copied;
    memcpy(&copied, nonce_out.data(), 4);
    EXPECT_EQ(copied, 0xA1B2C380u);
}

// Address byte 0xC0 would mean chip 3 with an interval of 64. While the interval is still -1 the
// reply is accepted all the same and credited to chip 0; as chip starts at 99, the zero must have
// been written by the decoder.
TEST(NonceReply, ChipIndexIsZeroUntilSetUpFixesTheInterval)
{
    table_chain chain(backend_template_vbk); // addr_interval still -1
    const work_vbk w = vbk_work(1);
    chain.pack(&w);
    const bytes reply = vbk_reply(0xC0000001, 27, 0);
    ans_vbk ans{};
    uint8_t nonce_out[4];
    uint32_t chip = 99;
    EXPECT_EQ(chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out, &chip),
              NONCE_REPLY_OK);
    EXPECT_EQ(chip, 0u);
}

// Frames of another kind are left to the register path, untouched.
struct other_frame_case {
    const char *name;
    const backend_template *tmpl;
    bytes frame;
};

class NotANonce : public ::testing::TestWithParam<other_frame_case>
{
};

// The frame's kind has to be settled before anything is written or printed: the answer, the nonce
// copy, the chip and stdout are each compared with their state before the call.
TEST_P(NotANonce, ReturnsOneAndLeavesTheAnswerAlone)
{
    const other_frame_case &c = GetParam();
    table_chain chain(*c.tmpl, 64);
    // The runtime reports the size of its own algorithm's answer record, so a zeroed byte buffer
    // can stand for any of the four types.
    std::vector<uint8_t> ans(static_cast<size_t>(chain.rt.ans_size), 0);
    // Eight bytes suit every algorithm: grin29 and beam copy an 8-byte nonce, vbk and ae a 4-byte
    // one.
    std::array<uint8_t, 8> nonce_out{};
    uint32_t chip = 99;
    ::testing::internal::CaptureStdout();
    const int r =
        chain.rt.pakcet_2_nonce(&chain.rt, c.frame.data(), ans.data(), nonce_out.data(), &chip);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(r, NONCE_REPLY_NOT_NONCE);
    EXPECT_EQ(ans, bytes(ans.size(), 0));
    EXPECT_EQ(nonce_out, (std::array<uint8_t, 8>{}));
    EXPECT_EQ(chip, 99u);
    // Even beam stays silent here, although it prints a line for a solution frame.
    EXPECT_EQ(out, "");
}

bytes core_register_reply()
{
    auto f = frame_buffer(0x09);
    f[3] = 0x02;
    f[10] = 0x40 | QX_CRC5(f.data() + 2, 67);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, NotANonce,
    ::testing::Values(
        other_frame_case{"grin29_register", &backend_template_grin29,
                         chip_register_reply(0x1234, 0x40, 0x00)},
        other_frame_case{"beam_register", &backend_template_beam,
                         chip_register_reply(0x1234, 0x00, 0x20)},
        other_frame_case{"beam_core_register", &backend_template_beam, core_register_reply()},
        other_frame_case{"vbk_register_mark_clear", &backend_template_vbk,
                         chip_register_reply(0x1234, 0x80, 0x00)},
        other_frame_case{"vbk_core_register", &backend_template_vbk, core_register_reply()},
        other_frame_case{"ae_register", &backend_template_ae,
                         chip_register_reply(0x5678, 0x80, 0x1C)}),
    [](const auto &info) { return std::string(info.param.name); });

// A corrupted byte anywhere under the checksum gives 2, after the message.
struct bad_crc_case {
    const char *name;
    const backend_template *tmpl;
    int32_t addr_interval;
    // A captureless lambda that builds an intact reply; the test damages its own copy afterwards.
    bytes (*good)();
    // Index from the start of the frame, counting the bytes ahead of the length byte.
    size_t corrupt_at;
};

class BadChecksum : public ::testing::TestWithParam<bad_crc_case>
{
};

TEST_P(BadChecksum, ReturnsTwoWithTheMessageAndNoNonce)
{
    const bad_crc_case &c = GetParam();
    table_chain chain(*c.tmpl, c.addr_interval);
    bytes frame = c.good();
    // Flipping one bit is certain to change the byte, which storing a fixed value is not, and a
    // CRC detects every single-bit error.
    frame[c.corrupt_at] ^= 0x04;
    // Neither ans nor chip is compared afterwards, so the test leaves open what a bad reply does
    // to them; only the nonce copy must stay zero.
    std::vector<uint8_t> ans(static_cast<size_t>(chain.rt.ans_size), 0);
    std::array<uint8_t, 8> nonce_out{};
    uint32_t chip = 0;
    ::testing::internal::CaptureStdout();
    const int r =
        chain.rt.pakcet_2_nonce(&chain.rt, frame.data(), ans.data(), nonce_out.data(), &chip);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(r, NONCE_REPLY_BAD_CRC);
    EXPECT_NE(out.find("get nonce crc error calc value "), std::string::npos) << out;
    EXPECT_NE(out.find(" expected value "), std::string::npos) << out;
    EXPECT_EQ(nonce_out, (std::array<uint8_t, 8>{})) << "a bad reply yields no nonce";
}

// The positions fall in different regions of the frames. For grin29, 100 lies in the solution and
// 182 is the low byte of the checksum itself, so damage to either the data or the received sum
// must be reported.
INSTANTIATE_TEST_SUITE_P(
    Frames, BadChecksum,
    ::testing::Values(bad_crc_case{"grin29_solution", &backend_template_grin29, 64,
                                   [] { return grin29_reply(0x8000000000000001ull, 0, 1); }, 100},
                      bad_crc_case{"grin29_crc_byte", &backend_template_grin29, 64,
                                   [] { return grin29_reply(1, 0, 1); }, 182},
                      bad_crc_case{"beam_nonce", &backend_template_beam, -1,
                                   [] { return beam_reply(1, 0, 1); }, 4},
                      bad_crc_case{"vbk_nonce", &backend_template_vbk, 64,
                                   [] { return vbk_reply(0x40000001, 27, 0); }, 5},
                      bad_crc_case{"ae_result", &backend_template_ae, 128,
                                   [] {
                                       std::array<uint8_t, 168> data{};
                                       // The local array ends with the lambda, but the reply is
                                       // returned as a vector that owns its bytes.
                                       return ae_reply(0x80, 27, 0, data.data());
                                   },
                                   150}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NonceReplyGrin29, CrcMessageShowsComputedAndReceivedValues)
{
    table_chain chain(backend_template_grin29, 64);
    bytes frame = grin29_reply(7, 0, 0);
    // Read before the two bytes are overwritten. Replacing them leaves the summed data alone, so
    // the decoder must still compute this value and print it first, followed by the received 1234.
    const uint16_t good = static_cast<uint16_t>(frame[181] << 8 | frame[182]);
    // The pair must differ from the frame's real checksum, or the reply would be accepted. Printed
    // as 1234, it also shows that the high byte comes first.
    frame[181] = 0x12;
    frame[182] = 0x34;
    ans_grin29 ans{};
    uint8_t nonce_out[8];
    uint32_t chip;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(chain.rt.pakcet_2_nonce(&chain.rt, frame.data(), &ans, nonce_out, &chip),
              NONCE_REPLY_BAD_CRC);
    const std::string out = ::testing::internal::GetCapturedStdout();
    char expected[96];
    snprintf(expected, sizeof expected, "get nonce crc error calc value %04x expected value 1234\n",
             good);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

} // namespace
