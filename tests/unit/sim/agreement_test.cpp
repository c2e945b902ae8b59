// The daemon's definitions against the emulator's, which were written
// independently: wherever the two disagree one of them is wrong, and the
// known-answer tests of each side tell which. Random inputs reach corners
// that the fixed examples do not.
#include <array>
#include <blake2.h>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include "backend/chip_command.h"
#include "backend/crc.h"
#include "backend/packets.h"
#include "backend/reply_frames.h"
#include "backend/runtime.h"
#include "backend/vblake.h"
#include "hal/fpga.h"
#include "hal/uart.h"
#include "pool/difficulty.h"
#include "sim/regmap.h"
#include "sim/sim_blake2b_lanes.h"
#include "sim/sim_crc.h"
#include "sim/sim_vblake.h"
#include "sim/wire.h"
#include "sim/work.h"

namespace
{

// Runs the same input through the daemon's code and the emulator's and demands equal results. The
// first two tests compare constants and tables. The next ones compare checksums, hashes and the
// search with a plain one-at-a-time calculation. The last uses decode, which stores a work in a
// chain, has an emulated algorithm answer it, and passes the reply frame to the daemon's decoder.
// Generators start from fixed seeds, so a failing round comes back on the next run.
TEST(SimAgreement, RegisterMapsAndLinks)
{
    // This stops the test on a mismatch because the loop indexes the tables of both sides with the
    // emulator's count; with a shorter daemon table it would read past the end.
    ASSERT_EQ(FPGA_MAP_ENTRIES, SIM_MAP_ENTRIES);
    for (size_t i = 0; i < SIM_MAP_ENTRIES; ++i) {
        EXPECT_EQ(q3_fpga_map[i], sim_q3_map[i]) << "Q3 logical " << i;
        EXPECT_EQ(q5_fpga_map[i], sim_q5_map[i]) << "Q5 logical " << i;
    }
    EXPECT_EQ(FPGA_WINDOW_WORDS, SIM_WINDOW_WORDS);
    // Fatal for the same reason as the map size: the emulator's link count indexes the daemon's
    // table below.
    ASSERT_EQ(UART_LINK_COUNT, SIM_LINKS);
    for (int link = 0; link < SIM_LINKS; ++link) {
        const uart_link_regs &d = uart_link_table[static_cast<size_t>(link)];
        const sim_link_regs s = sim_link_regs_of(link);
        EXPECT_EQ(d.free_space_reg, s.free_space_reg) << link;
        EXPECT_EQ(d.free_space_shift, static_cast<uint32_t>(s.free_space_shift)) << link;
        EXPECT_EQ(d.tx_control, s.tx_control) << link;
        EXPECT_EQ(d.tx_data, s.tx_data) << link;
        EXPECT_EQ(d.rx_count_reg, s.rx_count_reg) << link;
        EXPECT_EQ(d.rx_count_shift, static_cast<uint32_t>(s.rx_count_shift)) << link;
        EXPECT_EQ(d.rx_control, s.rx_control) << link;
        EXPECT_EQ(d.rx_data, s.rx_data) << link;
    }
    // Walks the daemon's table, so each code listed there must give the same rate in the emulator.
    // The code for the remaining rate is not an entry of this loop and is compared on its own
    // afterwards.
    for (const uart_baud_code &entry : uart_baud_codes)
        EXPECT_EQ(sim_baud_of_code(entry.code), entry.baud);
    EXPECT_EQ(sim_baud_of_code(UART_BAUD_CODE_OTHER), UART_BAUD_OTHER);
    EXPECT_EQ(UART_START, SIM_LINK_START);
    EXPECT_EQ(UART_TX_EMPTY, SIM_TX_FIFO_EMPTY);
    EXPECT_EQ(UART_RX_COUNT_MASK, SIM_RX_COUNT_MASK);
    EXPECT_EQ(FPGA_REG_PLUG, SIM_REG_PLUG);
    EXPECT_EQ(FPGA_REG_CHAIN_RESET, SIM_REG_CHAIN_RESET);
    EXPECT_EQ(FPGA_REG_LINK_SPEED, SIM_REG_LINK_SPEED);
    EXPECT_EQ(FPGA_REG_FPGA_RESET, SIM_REG_FPGA_RESET);
    EXPECT_EQ(FPGA_REG_I2C, SIM_REG_I2C);
    EXPECT_EQ(FPGA_REG_PWM, SIM_REG_PWM);
    EXPECT_EQ(FPGA_RESET_BUSY, SIM_FPGA_RESET_BUSY);
}

TEST(SimAgreement, FrameConstants)
{
    EXPECT_EQ(CMD_SET_ADDR, WIRE_SET_ADDR);
    EXPECT_EQ(CMD_WRITE_CHIP, WIRE_WRITE_CHIP);
    EXPECT_EQ(CMD_READ_CHIP, WIRE_READ_CHIP);
    EXPECT_EQ(CMD_INACTIVE, WIRE_INACTIVE);
    EXPECT_EQ(CMD_WRITE_CORE, WIRE_WRITE_CORE);
    EXPECT_EQ(CMD_READ_CORE, WIRE_READ_CORE);
    EXPECT_EQ(CMD_TYPE, WIRE_CMD_TYPE);
    EXPECT_EQ(CMD_TO_ALL, WIRE_CMD_TO_ALL);
    EXPECT_EQ(CHIP_REPLY_LENGTH, WIRE_CHIP_REPLY_L);
    EXPECT_EQ(CORE_REPLY_LENGTH, WIRE_CORE_REPLY_L);
    EXPECT_EQ(CORE_REPLY_MARK, WIRE_CORE_REPLY_MARK);
    EXPECT_EQ(static_cast<size_t>(WORK_PACKET_OVERHEAD), WIRE_WORK_OVERHEAD);
    EXPECT_EQ(WORK_PAYLOAD_GRIN29, WIRE_WORK_P_GRIN29);
    EXPECT_EQ(WORK_PAYLOAD_BEAM, WIRE_WORK_P_BEAM);
    EXPECT_EQ(WORK_PAYLOAD_VBK, WIRE_WORK_P_VBK);
    EXPECT_EQ(WORK_PAYLOAD_AE, WIRE_WORK_P_AE);
    EXPECT_EQ(NONCE_LEN_GRIN29, WIRE_NONCE_L_GRIN29);
    EXPECT_EQ(NONCE_LEN_BEAM, WIRE_NONCE_L_BEAM);
    EXPECT_EQ(NONCE_LEN_VBK, WIRE_NONCE_L_VBK);
    EXPECT_EQ(NONCE_LEN_AE, WIRE_NONCE_L_AE);
}

TEST(SimAgreement, ChecksumsHashAndDepthOnRandomInput)
{
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(300);
    for (int round = 0; round < 200; ++round) {
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(rng());
        // The length runs from 0 to 299, so empty input is covered as well as odd lengths.
        const size_t n = rng() % data.size();
        EXPECT_EQ(QX_CRC16(data.data(), n), sim_crc16(data.data(), n)) << n;
        // CRC-5 takes its length in bits, here 0 to 95, so most inputs end inside a byte: 67 bits
        // are eight whole bytes and three bits of the ninth.
        const unsigned bits = static_cast<unsigned>(rng() % 96);
        EXPECT_EQ(QX_CRC5(data.data(), bits), sim_crc5(data.data(), bits)) << bits;
        uint8_t d[VBLAKE_OUTPUT_SIZE], s[SIM_VBLAKE_OUT];
        // Neither hash is given a length; both take their fixed-size block from the start of the
        // same random buffer, which is larger than the block.
        vblake_hash(d, data.data());
        sim_vblake(s, data.data());
        EXPECT_EQ(std::vector<uint8_t>(d, d + 24), std::vector<uint8_t>(s, s + 24));
        // Depth: a random run of leading zero bytes and a random first one.
        std::vector<uint8_t> hash(8, 0);
        // Gives 0 to 8 zero bytes. With 8 the whole hash stays zero, the edge case where no set
        // bit ends the count.
        const size_t zeros = rng() % 9;
        for (size_t i = zeros; i < 8; ++i)
            hash[i] = static_cast<uint8_t>(rng());
        // A random byte can itself be zero, so one bit is forced on to end the run exactly here.
        // With zeros = 2 the depth then lies between 16 and 23. The guard keeps zeros = 8 from
        // indexing past the vector.
        if (zeros < 8)
            hash[zeros] |= static_cast<uint8_t>(1u << (rng() % 8));
        EXPECT_EQ(bit_difficulty(hash.data()), sim_leading_zero_bits(hash.data()));
    }
}

// The chips' search hashes several blocks at once: each lane gives the
// daemon's digest of its own block, whichever vectors the processor has.
TEST(SimAgreement, HashLanesMatchTheHostsHash)
{
    std::mt19937_64 rng(11);
    for (int round = 0; round < 50; ++round) {
        uint8_t in[SIM_VBLAKE_LANES][SIM_VBLAKE_IN];
        uint8_t out[SIM_VBLAKE_LANES][SIM_VBLAKE_OUT];
        // Each lane gets a different block, so a result that lands in the wrong lane, or a lane
        // that reads its neighbour's input, shows up as a mismatch.
        for (auto &block : in)
            for (uint8_t &b : block)
                b = static_cast<uint8_t>(rng());
        sim_vblake_lanes(out, in);
        for (size_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane) {
            uint8_t d[VBLAKE_OUTPUT_SIZE];
            vblake_hash(d, in[lane]);
            EXPECT_EQ(std::vector<uint8_t>(d, d + 24),
                      std::vector<uint8_t>(out[lane], out[lane] + 24))
                << "vbk round " << round << " lane " << lane;
        }
        uint8_t blocks[SIM_BLAKE2B_LANES][SIM_AE_BLOCK];
        uint8_t digests[SIM_BLAKE2B_LANES][SIM_AE_DIGEST];
        for (auto &block : blocks)
            for (uint8_t &b : block)
                b = static_cast<uint8_t>(rng());
        // For this algorithm the reference is the BLAKE2 library rather than the daemon's code.
        sim_blake2b_lanes(digests, blocks);
        for (size_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane) {
            uint8_t d[SIM_AE_DIGEST];
            // A null key with key length 0 selects unkeyed hashing. BLAKE2b mixes the digest
            // length into its starting state, so the size passed here has to equal the lanes'
            // digest size; cutting down a longer digest would give different bytes.
            ASSERT_EQ(blake2b(d, blocks[lane], nullptr, sizeof d, SIM_AE_BLOCK, 0), 0);
            EXPECT_EQ(std::vector<uint8_t>(d, d + sizeof d),
                      std::vector<uint8_t>(digests[lane], digests[lane] + sizeof d))
                << "ae round " << round << " lane " << lane;
        }
    }
}

// The search takes the lanes in groups and the rest one by one: at any
// start and length it finds the first index in order that is deep enough,
// as the chip's answer for each index (hashed alone) says.
TEST(SimAgreement, SearchFindsTheFirstDeepEnoughIndexAtAnyAlignment)
{
    std::array<uint8_t, 256> payload;
    // A fixed pattern that wraps at 256: i = 20 gives 265, stored as 9. As 13 is odd, each byte
    // value occurs exactly once.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 13 + 5);
    constexpr int DEPTH = 6; // about one index in 64
    constexpr uint8_t ADDR = 3;
    // The one-by-one answer takes this generator but the search does not, so the two can agree
    // only while the depth does not depend on it.
    std::mt19937_64 rng(1);
    for (const sim_algo *algo : {&sim_algo_vbk, &sim_algo_ae}) {
        // The slow reference: asks for the answer to each index in order and returns the first one
        // deep enough, or -1. The signed 64-bit result holds every 32-bit index as well as the -1.
        // It also stops at the end of the search space, which the search must do too.
        auto first_deep = [&](uint32_t from, uint32_t count) -> int64_t {
            for (uint32_t x = from; x < from + count && x < SIM_SEARCH_SPACE; ++x) {
                sim_answer answer;
                algo->answer(payload.data(), ADDR, x, rng, &answer);
                if (answer.depth >= DEPTH)
                    return x;
            }
            return -1;
        };
        // Besides short and unaligned runs, the last two pairs test the end of the space: one has
        // only five indexes left although it asks for 4096, the other has none and must find
        // nothing.
        for (const auto &[from, count] :
             std::vector<std::pair<uint32_t, uint32_t>>{{0, 4096},
                                                        {1, 3},
                                                        {5, 200},
                                                        {7, 9},
                                                        {SIM_SEARCH_SPACE - 5, 4096},
                                                        {SIM_SEARCH_SPACE, 16}}) {
            // Each start again from just past each answer, as a chip does.
            for (uint32_t at = from, n = 0; n < 4; ++n) {
                // Starts below any accepted depth, so a search that returns an index without
                // setting the depth fails the check further down.
                int depth = -1;
                const int64_t found = algo->search(payload.data(), ADDR, at, count, DEPTH, &depth);
                ASSERT_EQ(found, first_deep(at, count))
                    << algo->name << " from " << at << " count " << count;
                if (found < 0)
                    break;
                EXPECT_GE(depth, DEPTH);
                // The count stays the same, so the window moves on rather than shrinking: after a
                // find at 70 in the run from 5 with length 200, the next search covers 71 to 270.
                at = static_cast<uint32_t>(found) + 1;
            }
        }
    }
}

// The daemon decodes the nonce replies the emulated chips send: nonce,
// chip, slot and the data each algorithm carries.
template <class Work, class Ans>
Ans decode(const backend_template &tmpl, const sim_algo &algo, uint8_t addr, uint32_t x,
           int claimed, size_t header_len, sim_answer *answer)
{
    table_chain chain(tmpl, 64);
    Work w{};
    // Neither id is passed to the emulator's reply below, so they can reach the decoded answer
    // only through the work stored in the slot.
    w.pool_id = 5;
    w.job_id = 44;
    for (size_t i = 0; i < header_len; ++i)
        w.header[i] = static_cast<uint8_t>(i * 7 + 1);
    testing::internal::CaptureStdout(); // the packer's and decoders' own trace lines
    chain.pack(&w);                     // slot 0
    std::mt19937_64 rng(3);
    algo.answer(w.header.data(), addr, x, rng, answer);
    std::vector<uint8_t> frame;
    // A claimed value of zero or more goes into the reply as given; -1 sends the depth the answer
    // really has, which the callers then compare with chip_diff.
    algo.reply(0, addr, *answer, claimed >= 0 ? claimed : answer->depth, &frame);
    // The zero fill gives the decoder a buffer of full length, with defined bytes after the end of
    // the reply.
    frame.resize(512, 0); // the scanhash thread's frame buffer
    Ans ans{};
    uint8_t nonce_out[8] = {};
    uint32_t chip = 99;
    const int r = chain.rt.pakcet_2_nonce(&chain.rt, frame.data(), &ans, nonce_out, &chip);
    // Ends the capture before the checks. Googletest allows one stdout capture at a time, so
    // leaving it open would break the next call of decode.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, NONCE_REPLY_OK) << algo.name;
    EXPECT_EQ(ans.pool_id, 5u) << algo.name;
    EXPECT_EQ(ans.job_id, 44) << algo.name;
    return ans;
}

TEST(SimAgreement, DaemonDecodesTheEmulatorsNonceReplies)
{
    sim_answer a;
    // Address 0x80 stands for chip 2, as the addresses are 0x40 apart. Each call of decode refills
    // a, so the checks have to follow their own call.
    const auto grin29 = decode<work_grin29, ans_grin29>(backend_template_grin29, sim_algo_grin29,
                                                        0x80, 0, 0, 238, &a);
    EXPECT_EQ(grin29.nonce, a.nonce);
    EXPECT_EQ(grin29.chip, 2u);
    // Compares as many elements as the emulator's answer holds, so the decoded array must be at
    // least that long.
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), grin29.solution.begin()));

    const auto beam =
        decode<work_beam, ans_beam>(backend_template_beam, sim_algo_beam, 0x40, 0, 0, 32, &a);
    EXPECT_EQ(beam.nonce, a.nonce);
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), beam.solution.begin()));

    const auto vbk =
        decode<work_vbk, ans_vbk>(backend_template_vbk, sim_algo_vbk, 0xC0, 1234, -1, 64, &a);
    EXPECT_EQ(vbk.nonce, a.nonce);
    // Here the chip address sits in the top byte of the nonce: 0xC0, which is chip 3.
    EXPECT_EQ(vbk.nonce >> 24, 0xC0u);
    EXPECT_EQ(vbk.chip, 3u);
    EXPECT_EQ(vbk.chip_diff, a.depth);
    EXPECT_EQ(vbk.work_slot, 0);

    const auto ae =
        decode<work_ae, ans_ae>(backend_template_ae, sim_algo_ae, 0x40, 777, -1, 80, &a);
    EXPECT_EQ(ae.nonce, a.nonce);
    // Here the address is in the lowest byte instead: 0x40, which is chip 1.
    EXPECT_EQ(ae.nonce & 0xFF, 0x40u);
    EXPECT_EQ(ae.chip, 1u);
    EXPECT_EQ(ae.chip_diff, a.depth);
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), ae.result_data.begin()));
}

} // namespace
