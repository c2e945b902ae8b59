// Emulated chips through raw frames on the link: register replies with
// their CRC-5, addressing, link speeds, core registers, the sensor bridge,
// resets and faults.
#include <gmock/gmock.h>

#include "sim_fixture.h"

namespace
{

TEST_F(SimTest, RegisterRepliesCarryCrc5AndTheValue)
{
    start();
    address_chips();
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 4u);
    const uint8_t addrs[] = {0x00, 0x40, 0x80, 0xC0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(replies[i].crc_ok) << i;
        EXPECT_EQ(replies[i].addr, addrs[i]);
        EXPECT_EQ(replies[i].reg, 0x00);
        EXPECT_EQ(replies[i].value, addrs[i]); // register 0 reads as the address
    }

    // A write to one chip, read back from all and from that chip alone.
    send(write_reg_one(0x40, 0x14, 27));
    send(read_reg_all(0x14));
    replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].value, 0u);
    EXPECT_EQ(replies[1].value, 27u);
    send(read_reg_one(0x40, 0x14));
    replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].addr, 0x40);
    EXPECT_EQ(replies[0].value, 27u);
    // Value bytes least significant first: 0x12345678 reads back as itself.
    send(write_reg_all(0x30, 0x12345678));
    send(read_reg_one(0xC0, 0x30));
    bytes raw = take();
    ASSERT_EQ(raw.size(), 10u);
    EXPECT_EQ(raw[3], 0x78);
    EXPECT_EQ(reg_replies(raw)[0].value, 0x12345678u);
}

TEST_F(SimTest, ChainInactiveThenAddressesInChainOrder)
{
    start();
    ctl("chip 0 1 dead");
    address_chips(); // four set-address commands for three live chips
    json_ref chips = ctl("chips 0 *");
    EXPECT_EQ(json_int_at(chip_info(chips, 0), "addr"), 0x00);
    EXPECT_TRUE(json_is_null(json_object_get(chip_info(chips, 1), "addr")));
    EXPECT_EQ(json_int_at(chip_info(chips, 2), "addr"), 0x40);
    EXPECT_EQ(json_int_at(chip_info(chips, 3), "addr"), 0x80);

    // Chain inactive takes every address away, yet broadcast reads are
    // still answered (by the live chips, at address 0); a read to one
    // address is not.
    send(chain_inactive());
    send(read_reg_one(0x40, 0x00));
    EXPECT_TRUE(take().empty());
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 3u);
    for (const reg_reply &r : replies)
        EXPECT_EQ(r.addr, 0x00);
    chips = ctl("chips 0 *");
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(json_is_null(json_object_get(chip_info(chips, i), "addr")));

    send(set_address(0x10));
    chips = ctl("chips 0 *");
    EXPECT_EQ(json_int_at(chip_info(chips, 0), "addr"), 0x10);
    EXPECT_TRUE(json_is_null(json_object_get(chip_info(chips, 2), "addr")));
}

// The host side tries the rates in the detection order; only the chips'
// power-up rate gets answers, every other rate silence.
class ChipBaudTest : public SimTest, public testing::WithParamInterface<uint32_t>
{
};

TEST_P(ChipBaudTest, OnlyTheMatchingHostRateIsAnswered)
{
    uint32_t chip_baud = GetParam();
    start([&](sim_options &o) { o.chip_baud = chip_baud; });
    struct rate {
        uint32_t baud, code;
    } order[] = {{115200, 26}, {460800, 6},  {921600, 2},  {1562500, 1},
                 {3125000, 0}, {6250000, 3}, {12500000, 4}};
    int detected = 0;
    for (const rate &r : order) {
        ASSERT_EQ(uart_set_config(0, 0, &r.code, 4), 0);
        send(read_reg_all(0x00));
        size_t answers = reg_replies(take()).size();
        if (r.baud == chip_baud) {
            EXPECT_EQ(answers, 4u);
            ++detected;
        } else {
            EXPECT_EQ(answers, 0u) << "at " << r.baud;
        }
    }
    EXPECT_EQ(detected, 1);

    // Switch the chips through register 0x1C at their own rate, then the
    // host: the chips now answer at 3125000 only.
    uint32_t code = 0;
    for (const rate &r : order)
        if (r.baud == chip_baud)
            code = r.code;
    ASSERT_EQ(uart_set_config(0, 0, &code, 4), 0);
    send(write_reg_all(0x1C, 0x00C1));
    send(read_reg_all(0x00));
    EXPECT_EQ(reg_replies(take()).size(), chip_baud == 3125000 ? 4u : 0u);
    uint32_t fast = 0;
    ASSERT_EQ(uart_set_config(0, 0, &fast, 4), 0);
    send(read_reg_all(0x00));
    EXPECT_EQ(reg_replies(take()).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Rates, ChipBaudTest,
                         testing::Values(115200u, 460800u, 921600u, 1562500u, 3125000u, 6250000u,
                                         12500000u));

// Every chip-side value of register 0x1C, each followed by the host side's
// code for the same rate: the chips keep answering at each step.
TEST_F(SimTest, EveryLinkSpeedValueSwitchesTheChips)
{
    start();
    struct step {
        uint32_t misc, code;
    } steps[] = {{0x1AC1, 26}, {0x06C1, 6}, {0x02C1, 2}, {0x01C1, 1},
                 {0x00C1, 0},  {0x0041, 3}, {0x0001, 4}, {0x00C1, 0}};
    for (const step &s : steps) {
        send(write_reg_all(0x1C, s.misc));
        ASSERT_EQ(uart_set_config(0, 0, &s.code, 4), 0);
        send(read_reg_all(0x00));
        EXPECT_EQ(reg_replies(take()).size(), 4u) << std::hex << s.misc;
    }
}

TEST_F(SimTest, AChipAtAnotherSpeedTakesNoCommands)
{
    start();
    send(write_reg_one(0x00, 0x1C, 0x02C1)); // no chip has an address: ignored
    send(write_reg_all(0x1C, 0x02C1));       // every chip to 921600
    send(set_address(0x40));                 // at 3125000: nobody hears it
    uint32_t code = 2;
    uart_set_config(0, 0, &code, 4);
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].addr, 0x00);
    json_ref chips = ctl("chips 0 0");
    EXPECT_EQ(json_int_at(chip_info(chips, 0), "baud"), 921600);
    EXPECT_GT(json_int_at(json_object_get(chip_info(chips, 0), "counters"), "not_understood"), 0);
}

TEST_F(SimTest, CoreRegistersReplyWithTheirOwnShape)
{
    start();
    address_chips();
    send(write_core_all(0x08, 0xFF, 0xA5A5A5A5));
    send(write_reg_all(0x50, 0x3)); // cores 0 and 1 on
    send(read_core_one(0x80, 0x08, 0xFF));
    bytes raw = take();
    ASSERT_EQ(raw.size(), 22u);
    for (size_t i = 0; i < 2; ++i) {
        const uint8_t *f = raw.data() + 11 * i;
        EXPECT_EQ(f[0], 0xAA);
        EXPECT_EQ(f[2], 0x09);
        EXPECT_EQ(f[3], i); // the core
        EXPECT_EQ(f[4], 0xA5);
        EXPECT_EQ(f[8], 0x80);
        EXPECT_EQ(f[9], 0x08);
        EXPECT_EQ(f[10] & 0x40, 0x40);
        EXPECT_EQ(QX_CRC5(f + 2, 67), f[10] & 0x1F);
    }
    send(read_core_one(0x80, 0x09, 5));
    raw = take();
    ASSERT_EQ(raw.size(), 11u);
    EXPECT_EQ(raw[3], 5);
    EXPECT_EQ(raw[4], 0);
}

TEST_F(SimTest, FramesWithABadChecksumAreIgnored)
{
    start();
    bytes bad = read_reg_all(0x00);
    bad.back() ^= 1;
    send(bad);
    EXPECT_TRUE(take().empty());

    bytes payload(64, 0x5A);
    send(work_packet(7, payload, false));
    json_ref chips = ctl("chips 0 *");
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(json_is_null(json_object_get(chip_info(chips, i), "work")));
    json_ref counters = ctl("counters 0");
    json_t *link = json_array_get(json_object_get(counters.get(), "links"), 0);
    EXPECT_EQ(json_int_at(link, "bad_crc"), 1);
    EXPECT_EQ(json_int_at(link, "bad_work_crc"), 1);
    EXPECT_EQ(json_int_at(link, "works"), 0);

    send(work_packet(7, payload));
    chips = ctl("chips 0 0");
    json_t *work = json_object_get(chip_info(chips, 0), "work");
    EXPECT_STREQ(json_string_value(json_object_get(work, "algo")), "vbk");
    EXPECT_EQ(json_int_at(work, "slot"), 7);

    // A soft reset drops the work.
    send(write_reg_all(0x44, 1));
    chips = ctl("chips 0 0");
    EXPECT_TRUE(json_is_null(json_object_get(chip_info(chips, 0), "work")));
}

TEST_F(SimTest, ResetLineBringsThePowerUpStateBack)
{
    start([](sim_options &o) { o.chip_baud = 921600; });
    uint32_t code = 2;
    uart_set_config(0, 0, &code, 4);
    address_chips();
    send(write_reg_all(0x1C, 0x00C1)); // chips to 3125000
    fpga_write(FPGA_REG_CHAIN_RESET, 1u << 0);
    code = 0;
    uart_set_config(0, 0, &code, 4);
    send(read_reg_all(0x00));
    EXPECT_TRUE(take().empty()); // held in reset
    fpga_write(FPGA_REG_CHAIN_RESET, 0);
    send(read_reg_all(0x00));
    EXPECT_TRUE(take().empty()); // back at the power-up rate
    code = 2;
    uart_set_config(0, 0, &code, 4);
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[3].addr, 0x00); // addresses gone
    // Chain 1 was not reset.
    code = 0;
    uart_set_config(0, 0, &code, 4);
    json_ref other = ctl("chips 1 0");
    EXPECT_EQ(json_int_at(chip_info(other, 0), "baud"), 921600);
}

TEST_F(SimTest, SensorBridgeGivesDegreesAndSixteenths)
{
    start();
    address_chips();
    // Fixed readings: left to the thermal model, chips 0 and 1 would drift
    // while the test runs on a slow machine.
    ctl("temp 0 0 42.5 58.25");
    ctl("temp 0 1 42.5 58.25");
    ctl("temp 0 2 71.75 88.0625");
    ctl("sensor 0 3 broken");
    struct step {
        uint32_t command;
        uint8_t chip2, others;
    } steps[] = {
        {0x980000, 71, 42},     // board degrees
        {0x981500, 0xC0, 0x80}, // board sixteenths (.75, .5)
        {0x980100, 88, 58},     // chip degrees
        {0x981000, 0x10, 0x40}, // chip sixteenths (.0625, .25)
        {0x970000, 0xFF, 0xFF}, // no device at 0x97
    };
    for (const step &s : steps) {
        send(write_reg_all(0x20, s.command));
        send(read_reg_all(0x20));
        std::vector<reg_reply> replies = reg_replies(take());
        ASSERT_EQ(replies.size(), 3u); // chip 3's sensor does not answer
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(replies[i].value >> 24, i == 2 ? s.chip2 : s.others) << std::hex << s.command;
            EXPECT_EQ(replies[i].value & 0xFFFFFF, s.command);
        }
    }
}

TEST_F(SimTest, CorruptedRepliesFailTheirCrc)
{
    start();
    address_chips();
    ctl("corrupt 0 1 1");
    send(read_reg_all(0x00));
    std::vector<reg_reply> replies = reg_replies(take());
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_TRUE(replies[0].crc_ok);
    EXPECT_FALSE(replies[1].crc_ok);
    send(read_reg_all(0x00));
    for (const reg_reply &r : reg_replies(take()))
        EXPECT_TRUE(r.crc_ok); // only the next one was corrupted
}

TEST_F(SimTest, ReceiveFifoKeepsTenBitsWorthAndDropsTheRest)
{
    start();
    for (int i = 0; i < 30; ++i) // 30 x 40 reply bytes
        send(read_reg_all(0x00));
    EXPECT_EQ(uart_get_readable_byte_num(0), 1023);
    json_ref counters = ctl("counters 0");
    EXPECT_EQ(
        json_int_at(json_array_get(json_object_get(counters.get(), "links"), 0), "rx_dropped"),
        1200 - 1023);
}

TEST_F(SimTest, PlugRegisterOfBothFamilies)
{
    struct family {
        bool q3;
        std::vector<int> slots;
        uint32_t plug;
    } families[] = {{true, {0, 2}, 0x05000000}, {false, {0, 3}, 0x00000009}, {false, {}, 0}};
    for (const family &f : families) {
        start([&](sim_options &o) {
            o.q3 = f.q3;
            o.slots = f.slots;
        });
        uint32_t plug = 0;
        fpga_read(FPGA_REG_PLUG, &plug);
        EXPECT_EQ(plug, f.plug);
        TearDown();
    }
}

TEST_F(SimTest, FpgaResetBitClearsAfterAFewReadsWithTiming)
{
    start([](sim_options &o) { o.timing = true; });
    fpga_write(FPGA_REG_FPGA_RESET, FPGA_RESET_COMMAND);
    uint32_t v[3] = {};
    for (uint32_t &x : v)
        fpga_read(FPGA_REG_FPGA_RESET, &x);
    EXPECT_EQ(v[0], 0x80008000u);
    EXPECT_EQ(v[1], 0x80008000u);
    EXPECT_EQ(v[2], 0x00008000u);
}

} // namespace
