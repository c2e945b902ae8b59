// The chips' way back to the host with timing on: replies move at the link
// rate, and a chip answering faster than its link carries loses the answers
// that find its output buffer full, counted, instead of piling them up.
#include "sim/chip.h"
#include "sim_fixture.h"

namespace
{

constexpr size_t BEAM_REPLY = 119;

class LineTest : public SimTest
{
  protected:
    void start_timed(int chips)
    {
        start([chips](sim_options &o) {
            o.timing = true;
            o.slots = {0};
            o.chips = chips;
        });
    }

    json_t *link_counters(json_ref &reply)
    {
        return json_array_get(json_object_get(reply.get(), "links"), 0);
    }
};

TEST_F(LineTest, AnswersBeyondTheLinkRateAreDroppedAndCounted)
{
    start_timed(1);
    send(write_reg_all(0x50, 0x1));
    ctl("rate 0 0 0");
    send(work_packet(1, bytes(40, 0x33))); // beam
    // A million answers a second against the 2600 a 3125000-baud line
    // carries; every bus access lets the chip make up its backlog. The
    // bound only keeps a broken emulator from hanging the run.
    ctl("rate 0 0 1000000");
    uint32_t value = 0;
    int64_t dropped = 0;
    for (int i = 0; i < 1000 && dropped == 0; ++i) {
        for (int k = 0; k < 100; ++k)
            fpga_read(FPGA_REG_CONFIG, &value);
        json_ref counters = ctl("counters 0");
        dropped = json_int_at(link_counters(counters), "line_dropped");
    }
    // More accesses with the line saturated: what waits stays bounded.
    for (int k = 0; k < 2000; ++k)
        fpga_read(FPGA_REG_CONFIG, &value);
    ctl("rate 0 0 0");

    json_ref counters = ctl("counters 0");
    json_t *link = link_counters(counters);
    EXPECT_GT(json_int_at(link, "line_dropped"), 0);
    EXPECT_LE(json_int_at(link, "rx_line"), static_cast<int64_t>(SIM_CHIP_OUT_BYTES + BEAM_REPLY));
    EXPECT_LE(json_int_at(link, "rx_fifo"), 1023);
    json_ref chips = ctl("chips 0");
    json_t *chip_counters = json_object_get(chip_info(chips, 0), "counters");
    EXPECT_EQ(json_int_at(chip_counters, "dropped"), json_int_at(link, "line_dropped"));
    EXPECT_GT(json_int_at(chip_counters, "answers"), json_int_at(chip_counters, "dropped"));

    // The counters clear like the others.
    ctl("clear 0");
    counters = ctl("counters 0");
    EXPECT_EQ(json_int_at(link_counters(counters), "line_dropped"), 0);
}

TEST_F(LineTest, RegisterRepliesOfAWholeChainAllArrive)
{
    // Each chip holds its own reply while the others use the line.
    const int chips = 64;
    start_timed(chips);
    address_chips(0, chips);
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(wait_bytes(10 * chips));
    ASSERT_EQ(replies.size(), static_cast<size_t>(chips));
    for (int i = 0; i < chips; ++i) {
        EXPECT_EQ(replies[static_cast<size_t>(i)].addr, i * (256 / chips));
        EXPECT_TRUE(replies[static_cast<size_t>(i)].crc_ok);
    }
    json_ref counters = ctl("counters 0");
    EXPECT_EQ(json_int_at(link_counters(counters), "line_dropped"), 0);
}

} // namespace
