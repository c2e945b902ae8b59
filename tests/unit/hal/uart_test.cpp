// The chain links against talvern-sim with timing off: word packing, the
// bounded waits, the receive path, the configuration calls and the links
// that do not exist.
#include <gmock/gmock.h>
#include <vector>

#include "hal/fpga.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"
#include "hal_test_util.h"
#include "sim_child.h"

namespace
{

using testing::HasSubstr;

// One register access from the emulator's trace: op is 'R' or 'W' and word is the word number on
// the bus. The defaulted comparison lets whole traces be checked as vectors.
struct access {
    char op;
    uint32_t word;
    uint32_t value;
    bool operator==(const access &) const = default;
};

// Used by GoogleTest to print mismatches, for example "W 100 0x80000007". std::hex stays in force
// on a stream, so std::dec restores it for the next word number.
std::ostream &operator<<(std::ostream &out, const access &a)
{
    return out << a.op << " " << a.word << " 0x" << std::hex << a.value << std::dec;
}

class UartTest : public testing::Test
{
  protected:
    void SetUp() override { platform_is_q3 = 0; }
    // The link to the FPGA is closed before the emulator behind it ends. Both platform flags are
    // process-wide and set by hand in some tests, so they are cleared here.
    void TearDown() override
    {
        fpga_uninit();
        unsetenv("TALVERN_FPGA_DEVICE");
        sim.stop();
        platform_is_q3 = 0;
        platform_inited = false;
    }

    // Opens the FPGA directly, without platform_init(). The family is therefore not detected, and
    // a Q3 test has to set platform_is_q3 itself. The device variable must be set before
    // fpga_init() uses it.
    void start(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--timing", "off"});
        ASSERT_TRUE(sim.start(args)) << sim.output;
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        init_output = captured([] { ASSERT_EQ(fpga_init(), 0); });
    }

    // Bus writes are not answered, so a read on the bus first makes sure the
    // emulator has run every earlier write before the control command.
    json_ref ctl(const std::string &command)
    {
        // The value is not used; waiting for the answer is the point. This read comes before the
        // command, so "trace on" does not record its own fence, while "bus" finds one at the end.
        uint32_t fence = 0;
        fpga_read(FPGA_REG_CONFIG, &fence);
        json_ref reply = parse_json(sim.control(command));
        EXPECT_TRUE(reply && json_is_true(json_object_get(reply.get(), "ok"))) << command;
        return reply;
    }

    // The register accesses recorded since "trace on", as the emulator saw them.
    std::vector<access> accesses()
    {
        // The Jansson getters return borrowed pointers into this reply, so it has to stay alive
        // until the loop has copied everything out.
        json_ref reply = ctl("bus");
        std::vector<access> out;
        size_t i;
        json_t *a;
        json_array_foreach(json_object_get(reply.get(), "accesses"), i, a)
        {
            out.push_back({json_string_value(json_object_get(a, "op"))[0],
                           static_cast<uint32_t>(json_integer_value(json_object_get(a, "word"))),
                           static_cast<uint32_t>(json_integer_value(json_object_get(a, "value")))});
        }
        // The last one is ctl's own fence read.
        EXPECT_FALSE(out.empty());
        // Removes one trailing read of word 0 and no more, so other accesses to the configuration
        // register stay in the list.
        if (!out.empty() && out.back().op == 'R' && out.back().word == 0)
            out.pop_back();
        return out;
    }

    // Puts the four 10-byte replies of "read register 0 of all chips" into
    // link 0's receive FIFO.
    void fill_receive_fifo()
    {
        const uint8_t read_all[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
        ASSERT_EQ(uart_send(0, read_all, sizeof read_all), 7);
        // Four replies of 10 bytes make 40. With timing off they must be countable straight after
        // the send, with no wait in between.
        ASSERT_EQ(uart_get_readable_byte_num(0), 40);
    }

    sim_child sim;
    std::string init_output;
};

TEST_F(UartTest, InitResetsTheFpga)
{
    start();
    EXPECT_THAT(init_output, HasSubstr("fpga_init success. axi_fpga_addr = "));
    EXPECT_TRUE(has_hal_line(init_output, "fpga_reset", "fpga reset success\n")) << init_output;
    uint32_t reset = 0;
    fpga_read(FPGA_REG_FPGA_RESET, &reset);
    // The reset register is left with bit 15 set once initialisation is done.
    EXPECT_EQ(reset, 0x00008000u);
    EXPECT_EQ(fpga_init(), 0); // already initialised: nothing again
}

TEST_F(UartTest, SevenByteSendWritesTwoWordsThenTheControlWord)
{
    start();
    ctl("trace on");
    const uint8_t inactive[] = {0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03};
    // Bytes are packed with the first one on top, and the last word is padded with zeros: 00 00 03
    // becomes 0x00000300. The control word is bit 31 plus the byte count, 0x80000007, and follows
    // the data. It is read beforehand because bit 31 also means busy.
    EXPECT_EQ(uart_send(0, inactive, sizeof inactive), 7);
    // Link 0 on Q5: free space word 96, transmit control 100, data 101.
    std::vector<access> expected = {
        {'R', 96, 0xFFFFFFFF},  {'R', 100, 0},          {'W', 101, 0x55AA5305},
        {'W', 101, 0x00000300}, {'W', 100, 0x80000007},
    };
    EXPECT_EQ(accesses(), expected);
    json_ref traffic = ctl("traffic 0 1");
    json_t *frame = json_array_get(json_object_get(traffic.get(), "frames"), 0);
    // Seven bytes arrive on the link, so the padding byte of the second word is not sent.
    EXPECT_STREQ(json_string_value(json_object_get(frame, "hex")), "55aa5305000003");
    EXPECT_STREQ(json_string_value(json_object_get(frame, "dir")), "host");
}

TEST_F(UartTest, SixByteReceiveReadsTwoWordsAndKeepsTheTopOfTheSecond)
{
    start();
    fill_receive_fifo();
    ctl("trace on");
    uint8_t buffer[16] = {};
    // Six bytes need two data reads. The first word gives AA 55 08 00 and the second its upper two
    // bytes, while buffer[6] and buffer[7] must keep their zeros.
    EXPECT_EQ(uart_receive(0, buffer, 6, 0), 6);
    // Receive count word 124 (link 0 in bits 25..16), control 132, data 133.
    std::vector<access> got = accesses();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].op, 'R');
    EXPECT_EQ(got[0].word, 124u);
    EXPECT_EQ(got[0].value >> 16 & 0x3FF, 40u);
    EXPECT_EQ(got[1], (access{'W', 132, 0x80000006}));
    EXPECT_EQ(got[2], (access{'R', 133, 0xAA550800}));
    // The value of the second word is left open here; the buffer check below covers the part that
    // is used.
    EXPECT_EQ(got[3].op, 'R');
    EXPECT_EQ(got[3].word, 133u);
    const uint8_t expected[] = {0xAA, 0x55, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8),
              std::vector<uint8_t>(expected, expected + 8));
    // 40 - 6 = 34: the count drops by the bytes asked for, not by the eight that two whole words
    // would hold.
    EXPECT_EQ(uart_get_readable_byte_num(0), 34);
}

TEST_F(UartTest, ReceiveTakesAtMostWhatIsThereAndNeverWaits)
{
    start();
    uint8_t buffer[64];
    EXPECT_EQ(uart_receive(0, buffer, sizeof buffer, 0), 0);
    fill_receive_fifo();
    // 25 is no multiple of four. The 15 bytes still there afterwards show that the unused part of
    // the last word is not lost.
    EXPECT_EQ(uart_receive(0, buffer, 25, 0), 25);
    EXPECT_EQ(uart_receive(0, buffer, sizeof buffer, 0), 15);
    EXPECT_EQ(uart_receive(0, buffer, sizeof buffer, 0), 0);
}

TEST_F(UartTest, SendWaitsTwentyOneTimesForFreeSpaceThenGivesUp)
{
    start();
    ctl("stall 0 on");
    // A stalled link keeps its bytes in the transmit FIFO. 245 bytes leave 10 free, so the 11-byte
    // packet below is one byte too long.
    std::vector<uint8_t> filler(245, 0x11);
    ASSERT_EQ(uart_send(0, filler.data(), 245), 245);
    uint32_t free_space = 0;
    // fpga_read() takes a register index, which is not the bus word number: index 43 shows up in a
    // trace as word 96. Link 0 has the top byte of it.
    fpga_read(43, &free_space);
    ASSERT_EQ(free_space >> 24, 10u);

    std::vector<uint8_t> packet(11, 0x22);
    int rc = 1;
    std::string out = captured([&] { rc = uart_send(0, packet.data(), 11); });
    // Giving up returns 0 bytes sent; rc starts at 1 so that the 0 must come from the call.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(occurrences(out, "uart_send: waiting fpga uart0 has enough send fifo space ...\n"),
              21u);
    EXPECT_EQ(find_hal_line(out, "uart_send",
                            "uart_send: uart0 always dose not has enough send fifo space, break\n"),
              out.size())
        << out;
}

TEST_F(UartTest, SendWaitsTwentyTwoTimesForTheBusyBitThenGivesUp)
{
    start();
    ctl("stall 0 on");
    const uint8_t packet[5] = {1, 2, 3, 4, 5};
    // Five bytes leave plenty of free space, so the second send gets past that check and meets the
    // busy bit instead. The control word still reads 0x80000005, the value written for this first
    // packet.
    ASSERT_EQ(uart_send(0, packet, 5), 5);
    int rc = 1;
    std::string out = captured([&] { rc = uart_send(0, packet, 5); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(occurrences(out, "uart_send chain_send_ready_addr val = 0x80000005\n"), 22u);
    EXPECT_EQ(find_hal_line(out, "uart_send", "uart_send: uart0 always busy, break\n"), out.size())
        << out;
}

TEST_F(UartTest, Link14IsRefusedByEveryLinkFunction)
{
    start();
    uint8_t buffer[16] = {1};
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // The lambdas capture local variables, so std::function is needed in place of a plain pointer.
    // Functions that return a byte count or flush refuse with 0, the address lookups and
    // read_uart_data_in_fpga() with -1. The wording differs as well, "uart 14" against "uart14",
    // and is matched exactly.
    struct call {
        const char *name;
        std::function<int()> fn;
        int result;
        const char *message;
    } calls[] = {
        {"uart_send", [&] { return uart_send(14, buffer, 4); }, 0,
         "The uart 14 is not supported!!!\n"},
        {"uart_receive", [&] { return uart_receive(14, buffer, 4, 0); }, 0,
         "The uart14 is not supported!!!\n"},
        {"uart_get_readable_byte_num", [&] { return uart_get_readable_byte_num(14); }, 0,
         "The uart14 is not supported!!!\n"},
        {"get_send_address_info", [&] { return get_send_address_info(14, &a, &b, &c, &d); }, -1,
         "get_send_address_info: The uart 14 is not supported!!!\n"},
        {"get_read_address_info", [&] { return get_read_address_info(14, &a, &b); }, -1,
         "get_read_address_info: The uart14 is not supported!!!\n"},
        {"check_how_many_uart_data_in_fpga", [&] { return check_how_many_uart_data_in_fpga(14); },
         0, "check_how_many_uart_data_in_fpga: The uart14 is not supported!!!\n"},
        {"read_uart_data_in_fpga", [&] { return read_uart_data_in_fpga(14, buffer, 4); }, -1,
         "The uart14 is not supported!!!\n"},
        {"uart_flush_rx", [&] { return uart_flush_rx(14); }, 0, "The uart14 is not supported!!!\n"},
        {"uart_flush_tx", [&] { return uart_flush_tx(14); }, 0,
         "The uart 14 is not supported!!!\n"},
        {"uart_flush", [&] { return uart_flush(14); }, 0, "The uart 14 is not supported!!!\n"},
    };
    ctl("trace on");
    for (const call &k : calls) {
        int rc = 99;
        std::string out = captured([&] { rc = k.fn(); });
        EXPECT_EQ(rc, k.result) << k.name;
        EXPECT_THAT(out, HasSubstr(k.message)) << k.name;
    }
    // uart_send() adds a line of its own after the refusal from the address lookup.
    std::string out = captured([&] { uart_send(14, buffer, 4); });
    EXPECT_TRUE(has_hal_line(out, "uart_send", "get_send_address_info error, chain_id = 14\n"))
        << out;
    // Nothing refused touched a register.
    EXPECT_TRUE(accesses().empty());
    EXPECT_EQ(uart_send(-1, buffer, 4), 0);
}

TEST_F(UartTest, Q5HasNoLinksTenToThirteen)
{
    start();
    uint32_t shift = 0, free_space = 0, control = 0, data = 0;
    // The lookup, the presence check and the send must agree that these links are absent while the
    // Q5 map is in force.
    for (int link = 10; link < UART_LINK_COUNT; ++link) {
        std::string out = captured([&] {
            EXPECT_EQ(get_send_address_info(link, &shift, &free_space, &control, &data), -1);
        });
        EXPECT_THAT(out, HasSubstr("The uart " + std::to_string(link) + " is not supported"));
        EXPECT_FALSE(uart_link_present(link));
        uint8_t byte = 0;
        captured([&] { EXPECT_EQ(uart_send(link, &byte, 1), 0); });
    }
    // Word 0 is the configuration register, where the Q5 map sends links
    // 10..13: nothing may have been written there.
    uint32_t config = 0;
    fpga_read(FPGA_REG_CONFIG, &config);
    EXPECT_EQ(config, 0x00000105u);
}

TEST_F(UartTest, Q3LinkTenUsesItsOwnWords)
{
    start({"--family", "q3", "--slots", "0"});
    // Must match the family given to the emulator, since the address lookup follows this flag.
    platform_is_q3 = 1;
    uint32_t shift = 0, free_space = 0, control = 0, data = 0;
    ASSERT_EQ(get_send_address_info(10, &shift, &free_space, &control, &data), 0);
    // The numbers fit four links to a free-space word with link 0 in the top byte: 10 / 4 = 2
    // gives index 43 + 2 = 45, and the remainder 2 gives a shift of 24 - 16 = 8.
    EXPECT_EQ(shift, 8u);
    EXPECT_EQ(free_space, 45u);
    EXPECT_EQ(control, 94u);
    EXPECT_EQ(data, 95u);
    ctl("trace on");
    const uint8_t bytes[3] = {0xA1, 0xB2, 0xC3};
    EXPECT_EQ(uart_send(10, bytes, 3), 3);
    // Indexes 45, 94 and 95 from the lookup appear on the bus as words 98, 152 and 153. Three
    // bytes fit in one data word with a zero at the bottom.
    std::vector<access> expected = {
        {'R', 98, 0xFFFFFFFF}, {'R', 152, 0}, {'W', 153, 0xA1B2C300}, {'W', 152, 0x80000003}};
    EXPECT_EQ(accesses(), expected);
}

TEST_F(UartTest, LinkSpeedConfiguration)
{
    start();
    uint32_t code = 26, value = 0, length = 0;
    EXPECT_EQ(uart_set_config(1, 0, &code, 4), 0);
    // Asks the emulator for the rate it derived from code 26, so the test does not rely on the
    // driver reading back its own value.
    EXPECT_EQ(json_integer_value(json_object_get(ctl("status").get(), "host_baud")), 115200);
    std::string out = captured([&] { EXPECT_EQ(uart_get_config(1, 0, &value, &length), 0); });
    EXPECT_EQ(value, 26u);
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(is_hal_line(out, "uart_get_config", "uart_get_config return 26\n")) << out;

    code = 5;
    EXPECT_EQ(high_speed_uart_set_config(0, 0, &code), 0);
    uint32_t raw = 0;
    fpga_read(FPGA_REG_LINK_SPEED, &raw);
    // The code is stored from bit 16 up: 5 << 16 is 0x00050000.
    EXPECT_EQ(raw, 0x00050000u);
    out = captured([&] { EXPECT_EQ(high_speed_uart_get_config(0, 0, &value, &length), 0); });
    EXPECT_EQ(value, 5u);
    // The high-speed getter prints the plain getter's name in its message.
    EXPECT_THAT(out, HasSubstr("uart_get_config return 5\n"));

    // Each function gets a different unknown type, so the loop below can tell the four messages
    // apart in one captured text. The getters also say "set config".
    out = captured([&] {
        EXPECT_EQ(uart_set_config(0, 1, &code, 4), -5);
        EXPECT_EQ(uart_get_config(0, 2, &value, &length), -5);
        EXPECT_EQ(high_speed_uart_set_config(0, 3, &code), -5);
        EXPECT_EQ(high_speed_uart_get_config(0, 4, &value, &length), -5);
    });
    for (int type = 1; type <= 4; ++type)
        EXPECT_THAT(out, HasSubstr("unknown set config type = " + std::to_string(type) + "\n"));
    // A null pointer gives -3, distinct from the -5 of an unknown type.
    EXPECT_EQ(uart_set_config(0, 0, nullptr, 4), -3);
    EXPECT_EQ(uart_get_config(0, 0, nullptr, &length), -3);
    EXPECT_EQ(uart_get_config(0, 0, &value, nullptr), -3);
    EXPECT_EQ(high_speed_uart_set_config(0, 0, nullptr), -3);
    EXPECT_EQ(high_speed_uart_get_config(0, 0, &value, nullptr), -3);
}

TEST_F(UartTest, FlushEmptiesBothFifos)
{
    start();
    fill_receive_fifo();
    std::string out = captured([] { EXPECT_EQ(uart_flush(0), 0); });
    EXPECT_TRUE(is_hal_line(out, "uart_flush", "flush uart 0\n")) << out;
    EXPECT_EQ(uart_get_readable_byte_num(0), 0);

    // A transmit FIFO that never drains: 21 attempts, then the message.
    ctl("stall 0 on");
    const uint8_t bytes[4] = {};
    ASSERT_EQ(uart_send(0, bytes, 4), 4);
    // The flush returns 0 even when it gives up, so the printed message is the only sign of bytes
    // left behind.
    out = captured([] { EXPECT_EQ(uart_flush_tx(0), 0); });
    EXPECT_EQ(occurrences(out, "uart_flush_tx: waiting fpga uart0 clear send fifo space ...\n"),
              21u);
    EXPECT_THAT(
        out, HasSubstr("uart_flush_tx: uart0 always dose not has enough send fifo space, break\n"));
    ctl("stall 0 off");
    // With the link running again the FIFO is empty at the first look, and the flush prints
    // nothing.
    out = captured([] { EXPECT_EQ(uart_flush_tx(0), 0); });
    EXPECT_EQ(out, "");
}

TEST_F(UartTest, InitNeedsThePlatform)
{
    // No emulator is started in this test: uart_init() looks at the platform flag and succeeds as
    // soon as that is set.
    std::string out = captured([] { EXPECT_EQ(uart_init(), -1); });
    EXPECT_TRUE(is_hal_line(out, "uart_init", "please init platform first!!\n")) << out;
    platform_inited = true;
    EXPECT_EQ(uart_init(), 0);
}

} // namespace
