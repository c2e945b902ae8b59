// The frame timeline: every "read" event names a nonce reply the host really
// read out, in the order it read them, also when replies were lost on the
// way (an FPGA reset, a full receive FIFO).
#include <fstream>

#include "common/general/hex_text.h"
#include "sim_fixture.h"

namespace
{

class EventsTest : public SimTest
{
  protected:
    // One chip with its cores on, mining a made-up work of the given payload
    // length, its answers held back until burst().
    void start_chip(size_t payload)
    {
        start([this](sim_options &o) {
            o.slots = {0};
            o.chips = 1;
            o.events_file = (dir / "events.jsonl").string();
        });
        send(write_reg_all(0x50, 0x1));
        ctl("rate 0 0 0");
        send(work_packet(1, bytes(payload, 0x33)));
    }

    // Answers at 1000 a second for at least `period`, then none; the chip
    // makes up at most eight per step, and they all land in one step.
    void burst(std::chrono::milliseconds period)
    {
        ctl("rate 0 0 1000");
        std::this_thread::sleep_for(period);
        sim_control(*sim, "rate 0 0 0");
    }

    // Nonces (hex) of the whole frames of `size` bytes in what the host read;
    // the remains of a cut frame are skipped.
    static std::vector<std::string> frame_nonces(const bytes &stream, size_t size)
    {
        std::vector<std::string> out;
        for (size_t i = 0; i + size <= stream.size();) {
            const uint8_t *f = stream.data() + i;
            uint16_t crc = QX_CRC16(f + 2, size - 4);
            if (f[0] == 0xAA && f[1] == 0x55 && f[2] == size - 2 && f[size - 2] == (crc >> 8) &&
                f[size - 1] == (crc & 0xFF)) {
                out.push_back(hex_text({f + 3, 8}));
                i += size;
            } else {
                ++i;
            }
        }
        return out;
    }

    // The nonces of the "read" events, in order.
    std::vector<std::string> read_events() { return events_named("read", "nonce"); }

    // The given field (empty when absent or not asked for) of every event of
    // that name.
    std::vector<std::string> events_named(const std::string &name, const char *field = nullptr)
    {
        std::vector<std::string> out;
        std::ifstream in(dir / "events.jsonl");
        for (std::string line; std::getline(in, line);) {
            json_ref e = parse_json(line);
            EXPECT_TRUE(e) << line;
            if (json_string_value(json_object_get(e.get(), "event")) == name) {
                const char *value =
                    field ? json_string_value(json_object_get(e.get(), field)) : nullptr;
                out.emplace_back(value ? value : "");
            }
        }
        return out;
    }
};

TEST_F(EventsTest, RepliesAnFpgaResetThrewAwayAreNeverRead)
{
    const size_t beam_frame = 119; // eight of them fit the receive FIFO
    start_chip(40);
    burst(std::chrono::milliseconds(3)); // never read: the reset empties the FIFO
    uint32_t value = 0;
    fpga_write(FPGA_REG_FPGA_RESET, FPGA_RESET_COMMAND);
    fpga_read(FPGA_REG_FPGA_RESET, &value);
    ASSERT_EQ(value & FPGA_RESET_BUSY, 0u);
    burst(std::chrono::milliseconds(3));
    std::vector<std::string> host = frame_nonces(take(), beam_frame);
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(read_events(), host);
}

TEST_F(EventsTest, RepliesAFullReceiveFifoDroppedAreNeverRead)
{
    const size_t grin29_frame = 183; // eight of them overflow the receive FIFO
    start_chip(246);
    burst(std::chrono::milliseconds(20));
    bytes first = take();
    ASSERT_EQ(first.size(), 1023u);
    json_ref counters = ctl("counters 0");
    EXPECT_GT(
        json_int_at(json_array_get(json_object_get(counters.get(), "links"), 0), "rx_dropped"), 0);
    // The bytes were lost in one run, from the first that found the FIFO
    // full to the host's read that made room: one "lost" event.
    EXPECT_EQ(events_named("lost").size(), 1u);
    // A slow machine can stretch this burst past five answers and overflow
    // the FIFO once more; the timeline holds either way.
    burst(std::chrono::milliseconds(3));
    bytes all = cat(first, take());
    std::vector<std::string> host = frame_nonces(all, grin29_frame);
    ASSERT_GT(host.size(), 5u);
    EXPECT_EQ(read_events(), host);
}

// vbk answers are ten bytes, the register-reply shape with the nonce mark.
TEST_F(EventsTest, VbkNonceRepliesAreOnTheTimeline)
{
    start([this](sim_options &o) {
        o.slots = {0};
        o.chips = 1;
        o.events_file = (dir / "events.jsonl").string();
    });
    send(write_reg_all(0x50, 0x1));
    // A header whose first answer for chip 0 comes early in its search.
    bytes header(64);
    for (size_t i = 0; i < header.size(); ++i)
        header[i] = static_cast<uint8_t>(i * 29 + 7);
    const uint32_t k = 3932;
    memcpy(header.data(), &k, 4);
    send(work_packet(9, header));
    bytes reply = wait_bytes(10);
    ASSERT_EQ(reply.size(), 10u);
    ASSERT_EQ(reply[9] & 0x80, 0x80);
    EXPECT_EQ(read_events(), std::vector<std::string>{hex_text({&reply[3], 4})});
}

} // namespace
