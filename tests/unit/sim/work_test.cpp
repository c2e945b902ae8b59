// Work packets and nonce replies of the four algorithms: vbk and ae answers
// that survive the host's own check, well-formed grin29 and beam answers,
// and the errors the chips make on request.
#include <blake2.h>
#include <gmock/gmock.h>

#include "backend/packets.h"
#include "backend/reply_frames.h"
#include "backend/runtime.h"
#include "backend/vblake.h"
#include "core/settings.h"
#include "pool/difficulty.h"
#include "sim_fixture.h"

namespace
{

// Headers picked so that chip address 0 finds its first answer early in its
// search (at index 532 for vbk, 60069 for ae), which keeps the run short.
bytes vbk_header()
{
    bytes h(64);
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(i * 29 + 7);
    const uint32_t k = 3932;
    memcpy(h.data(), &k, 4);
    return h;
}

bytes ae_header()
{
    bytes h(80);
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(i * 13 + 1);
    const uint32_t k = 217;
    memcpy(h.data(), &k, 4);
    return h;
}

// The host's vbk rule: header bytes 0..59, the nonce big-endian, vBlake,
// leading zero bits of the first 8 bytes.
int vbk_depth(const bytes &header, uint32_t nonce)
{
    bytes h(header.begin(), header.begin() + 60);
    bytes n = be(nonce);
    h.insert(h.end(), n.begin(), n.end());
    uint8_t hash[VBLAKE_OUTPUT_SIZE];
    vblake_hash(hash, h.data());
    return bit_difficulty(hash);
}

struct vbk_answer {
    uint32_t nonce;
    int claimed;
    uint8_t slot;
};

std::vector<vbk_answer> vbk_answers(const bytes &stream)
{
    std::vector<vbk_answer> out;
    for (size_t i = 0; i + 10 <= stream.size(); i += 10) {
        const uint8_t *f = stream.data() + i;
        EXPECT_EQ(f[2], 0x08);
        EXPECT_EQ(f[9] & 0x80, 0x80) << "nonce marker";
        EXPECT_EQ(QX_CRC5(f + 2, 59), f[9] & 0x1F);
        uint32_t nonce = static_cast<uint32_t>(f[3]) << 24 | f[4] << 16 | f[5] << 8 | f[6];
        out.push_back({nonce, f[7] & 0x7F, f[8]});
    }
    return out;
}

class WorkTest : public SimTest
{
  protected:
    // One chip with its cores on.
    void start_one_chip()
    {
        start([](sim_options &o) {
            o.chips = 1;
            o.slots = {0};
        });
        send(write_reg_all(0x50, 0x1));
    }
};

TEST_F(WorkTest, VbkNonceReallyVerifies)
{
    start_one_chip();
    bytes header = vbk_header();
    send(work_packet(9, header));
    std::vector<vbk_answer> answers = vbk_answers(wait_bytes(10));
    ASSERT_EQ(answers.size(), 1u);
    const vbk_answer &a = answers[0];
    EXPECT_EQ(a.slot, 9);
    EXPECT_EQ(a.nonce >> 24, 0u); // the chip address
    EXPECT_EQ(a.nonce, 532u);     // the search walks its space in order
    int depth = vbk_depth(header, a.nonce);
    EXPECT_GE(depth, 27);
    EXPECT_EQ(a.claimed, depth);
}

TEST_F(WorkTest, AeResultReallyVerifies)
{
    start_one_chip();
    bytes header = ae_header();
    send(work_packet(200, header));
    bytes f = wait_bytes(183);
    ASSERT_EQ(f.size(), 183u);
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[2], 0xB5);
    uint16_t crc = QX_CRC16(f.data() + 2, 179);
    EXPECT_EQ(f[181], crc >> 8);
    EXPECT_EQ(f[182], crc & 0xFF);
    uint32_t nonce = f[3] | f[4] << 8 | f[5] << 16 | static_cast<uint32_t>(f[6]) << 24;
    EXPECT_EQ(nonce & 0xFF, 0u); // the chip address
    EXPECT_EQ(nonce >> 8, 60069u);
    EXPECT_EQ(f[12], 200);
    uint8_t digest[32];
    blake2b(digest, f.data() + 13, nullptr, 32, 168, 0);
    int depth = bit_difficulty(digest);
    EXPECT_GE(depth, 27);
    EXPECT_EQ(f[11] & 0x7F, depth);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), f.begin() + 13));
}

TEST_F(WorkTest, RequestedVbkErrors)
{
    start_one_chip();
    ctl("inject 0 0 mismatch 1");
    ctl("inject 0 0 repeat 1");
    ctl("inject 0 0 hw 2");
    bytes header = vbk_header();
    send(work_packet(3, header));
    // Two hardware errors at once, then the genuine answer twice with a
    // claimed depth one off.
    std::vector<vbk_answer> answers = vbk_answers(wait_bytes(40));
    ASSERT_EQ(answers.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i].claimed, 27);
        EXPECT_LT(vbk_depth(header, answers[i].nonce), 27);
    }
    EXPECT_EQ(answers[2].nonce, 532u);
    EXPECT_EQ(answers[3].nonce, 532u);
    EXPECT_EQ(answers[2].claimed, vbk_depth(header, 532) + 1);
    json_ref chips = ctl("chips 0 0");
    json_t *counters = json_object_get(chip_info(chips, 0), "counters");
    EXPECT_EQ(json_int_at(counters, "hw_errors"), 2);
    EXPECT_EQ(json_int_at(counters, "mismatches"), 1);
    EXPECT_EQ(json_int_at(counters, "repeats"), 1);
}

// What each algorithm's template produces: its packer makes a work packet
// of the template's work_packet_size that the emulated chip takes as work,
// the chip answers with nonce_packet_size bytes, and the template's decoder
// gives that answer back to the work's pool and job. grin29 and beam
// answers are made up; vbk and ae are found for real (the headers above
// answer early).
class TemplateTest : public WorkTest
{
  protected:
    template <class Work, class Ans> void round_trip(int type, const bytes &header)
    {
        const backend_template *tmpl = backend_template_of(type);
        ASSERT_NE(tmpl, nullptr);
        EXPECT_STREQ(tmpl->name, algo_names[type]);
        start_one_chip();
        ctl("rate 0 * 1000"); // made-up answers without a second's wait
        table_chain chain(*tmpl, 64);
        Work w{};
        w.pool_id = 7;
        w.job_id = 1234;
        ASSERT_EQ(header.size(), w.header.size());
        std::copy(header.begin(), header.end(), w.header.begin());
        testing::internal::CaptureStdout(); // the packer's trace lines
        const bytes packet = chain.pack(&w);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(packet.size(), static_cast<size_t>(tmpl->work_packet_size));
        send(packet);
        json_ref counters = ctl("counters 0");
        json_t *link = json_array_get(json_object_get(counters.get(), "links"), 0);
        EXPECT_EQ(json_int_at(link, "works"), 1) << tmpl->name << ": not taken as work";
        EXPECT_EQ(json_int_at(link, "bad_crc"), 0) << tmpl->name;

        bytes reply = wait_bytes(static_cast<size_t>(tmpl->nonce_packet_size));
        ASSERT_EQ(reply.size(), static_cast<size_t>(tmpl->nonce_packet_size)) << tmpl->name;
        reply.resize(512, 0); // the scanhash thread's frame buffer
        Ans ans{};
        uint8_t nonce_out[8] = {};
        uint32_t chip = 99;
        testing::internal::CaptureStdout(); // the decoder's trace lines
        const int r = chain.rt.pakcet_2_nonce(&chain.rt, reply.data(), &ans, nonce_out, &chip);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, NONCE_REPLY_OK) << tmpl->name;
        EXPECT_EQ(ans.pool_id, 7u) << tmpl->name;
        EXPECT_EQ(ans.job_id, 1234) << tmpl->name;
        EXPECT_EQ(ans.chip, 0u) << tmpl->name; // the one chip, address 0
    }
};

TEST_F(TemplateTest, Grin29WorkAndAnswer)
{
    round_trip<work_grin29, ans_grin29>(ALGO_GRIN29, bytes(238, 0x33));
}

TEST_F(TemplateTest, BeamWorkAndAnswer)
{
    round_trip<work_beam, ans_beam>(ALGO_BEAM, bytes(32, 0x44));
}

TEST_F(TemplateTest, VbkWorkAndAnswer)
{
    round_trip<work_vbk, ans_vbk>(ALGO_VBK, vbk_header());
}

TEST_F(TemplateTest, AeWorkAndAnswer)
{
    round_trip<work_ae, ans_ae>(ALGO_AE, ae_header());
}

// grin29 and beam answers cannot be real; they are made up at the chip's
// rate, well formed, in each algorithm's frame.
struct made_up_case {
    const char *name;
    size_t payload;
    size_t frame;
    size_t solution;
};

void PrintTo(const made_up_case &c, std::ostream *out)
{
    *out << c.name;
}

class MadeUpTest : public WorkTest, public testing::WithParamInterface<made_up_case>
{
};

TEST_P(MadeUpTest, WellFormedAnswersAtTheChipsRate)
{
    const made_up_case &c = GetParam();
    start([](sim_options &o) { o.slots = {0}; });
    address_chips();
    send(write_reg_all(0x50, 0xF));
    ctl("rate 0 * 0");
    ctl("rate 0 2 1000");
    bytes payload(c.payload, 0x33);
    send(work_packet(42, payload));
    bytes f = wait_bytes(c.frame);
    ASSERT_EQ(f.size(), c.frame);
    EXPECT_EQ(f[0], 0xAA);
    EXPECT_EQ(f[1], 0x55);
    EXPECT_EQ(f[2], c.frame - 2);
    EXPECT_EQ(f[12], 42);
    uint16_t crc = QX_CRC16(f.data() + 2, c.frame - 4);
    EXPECT_EQ(f[c.frame - 2], crc >> 8);
    EXPECT_EQ(f[c.frame - 1], crc & 0xFF);
    const uint8_t *solution = f.data() + 13;
    std::vector<uint32_t> values;
    if (c.solution == 168) { // grin29: 42 edges, 29 bits, ascending; chip address in byte 10
        EXPECT_EQ(f[10], 0x80);
        for (size_t i = 0; i < 42; ++i)
            values.push_back(solution[4 * i] | solution[4 * i + 1] << 8 |
                             solution[4 * i + 2] << 16 |
                             static_cast<uint32_t>(solution[4 * i + 3]) << 24);
        for (uint32_t v : values)
            EXPECT_LT(v, 1u << 29);
    } else { // beam: 32 indices of 26 bits, most significant bit first
        for (size_t i = 0; i < 32; ++i) {
            uint32_t v = 0;
            for (size_t b = 26 * i; b < 26 * (i + 1); ++b)
                v = v << 1 | (solution[b / 8] >> (7 - b % 8) & 1);
            values.push_back(v);
        }
    }
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "repeated index";
}

INSTANTIATE_TEST_SUITE_P(Algorithms, MadeUpTest,
                         testing::Values(made_up_case{"grin29", 246, 183, 168},
                                         made_up_case{"beam", 40, 119, 104}),
                         [](const testing::TestParamInfo<made_up_case> &info) {
                             return info.param.name;
                         });

TEST_F(WorkTest, SilentDeadAndIdleChipsSendNoAnswers)
{
    start([](sim_options &o) { o.slots = {0}; });
    ctl("rate 0 * 100000");
    ctl("chip 0 0 silent");
    ctl("chip 0 1 dead");
    address_chips();                     // chip 2 gets 0x40
    send(work_packet(1, bytes(246, 0))); // cores still off everywhere
    send(write_reg_one(0x00, 0x50, 0x1));
    send(write_reg_one(0x40, 0x50, 0x1)); // chip 1 is dead: this reaches chip 2
    // The working chip's first answer shows that the others had their chance.
    const auto working_chip_answers = [this] {
        json_ref now = ctl("chips 0 *");
        return json_int_at(json_object_get(chip_info(now, 2), "counters"), "answers");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (working_chip_answers() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ctl("rate 0 * 0"); // so that the receive FIFO can be emptied
    take();
    json_ref chips = ctl("chips 0 *");
    EXPECT_EQ(json_int_at(json_object_get(chip_info(chips, 0), "counters"), "answers"), 0);
    EXPECT_EQ(json_int_at(json_object_get(chip_info(chips, 1), "counters"), "answers"), 0);
    EXPECT_EQ(json_int_at(json_object_get(chip_info(chips, 3), "counters"), "answers"), 0);
    EXPECT_GT(json_int_at(json_object_get(chip_info(chips, 2), "counters"), "answers"), 0);
    // The silent chip still answers its registers.
    send(read_reg_one(0x00, 0x50));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].value, 1u);
}

} // namespace
