// Register commands against the chips of an emulated chain with timing off:
// the frames on the line, address assignment, synchronous reads and their
// result codes, chip counting, the register-0x20 exchange, and the
// register-only runtime that the _by_id forms fall back to.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/crc.h"
#include "backend/runtime.h"
#include "backend/runtime_threads.h"
#include "hal/uart.h"
#include "support/emulated_board.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Builds the expected frame: 55 AA, command, length, operands, checksum. Tests compare its result
// with what the line recorded, and SetUp sends such frames itself.
bytes frame(uint8_t cmd, const bytes &operands)
{
    bytes f(operands.size() + 5);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = cmd;
    // The length counts the command, itself, the operands and the checksum, but not the two
    // leading bytes. Two operands give 5 in a frame of 7 bytes.
    f[3] = static_cast<uint8_t>(operands.size() + 3);
    std::copy(operands.begin(), operands.end(), f.begin() + 4);
    // The checksum runs from the command to the last operand and is given its length in bits: for
    // two operands, (5 - 1) * 8 = 32.
    f.back() = QX_CRC5(f.data() + 2, (f[3] - 1u) * 8u);
    return f;
}

constexpr uint8_t ADDRESSES[] = {0x00, 0x40, 0x80, 0xC0};
constexpr int64_t LONG_WAIT_MS = 2000;
// A pattern put into reply slots before a read, so that a slot the read did not fill can be
// recognised.
constexpr reg_reply UNTOUCHED = {0xEEEEEEEE, 0xEE, 0xEE, 0xEE};

// A chain with its register path only: the runtime's reply reader feeds the
// raw bytes into the one queue a read takes them from.
class ChipCommands : public testing::Test
{
  protected:
    // Shared by the whole suite and brought up once. A test that changes the runtime must put it
    // back, since SetUp resets only the chips and the recorded frames.
    static inline std::unique_ptr<emulated_board> board;
    static inline std::unique_ptr<backend_runtime> rt;

    static void SetUpTestSuite()
    {
        board = std::make_unique<emulated_board>();
        // A failure here returns before rt is created; SetUp then fails on the empty pointer
        // rather than using it.
        ASSERT_TRUE(board->up({"--slots", "0,1,2", "--chips", "4"}));
        captured(
            [] { dev_ctrl()->dev_config_fpga(3125000); }); // the emulated chips' power-up speed

        rt = std::make_unique<backend_runtime>();
        rt->chip_num = 4;
        rt->device_id = 0;
        rt->chip_addr.assign(std::begin(ADDRESSES), std::end(ADDRESSES));
        // One queue serves under both names, so teardown frees it once.
        rt->resp_queue = queue_new(1, 0);
        rt->reg_queue = rt->resp_queue;
        // The queue must exist before this thread starts, because the thread feeds it.
        rt->get_response_thread = std::thread(get_response_main, rt.get());
        // Set last: while it is 0 the register commands refuse with RUNTIME_NOT_INITED.
        rt->inited = 1;
    }

    static void TearDownTestSuite()
    {
        if (rt) {
            // The reader is stopped and joined before its queue is freed, and the board goes last,
            // after everything that talks to it.
            rt->get_response_stop = 1;
            if (rt->get_response_thread.joinable())
                rt->get_response_thread.join();
            queue_free(rt->resp_queue);
            rt.reset();
        }
        board.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(rt) << "the emulated chain did not come up";
        // Brings back chips an earlier test made dead; the next line ends any corruption it asked
        // for.
        board->control("chip 0 * ok");
        board->control("corrupt 0 * 0");
        // Addresses in chain order, without the pauses of set_chipaddr.
        send(frame(0x53, {0x00, 0x00}));
        // An address frame names no chip: the next one in the chain without an address takes it.
        // The 0x53 frame above makes the chips give up their old addresses first, so four frames
        // reach four chips.
        for (uint8_t a : ADDRESSES)
            send(frame(0x40, {a, 0x00}));
        // Drops the set-up frames, so that host_frames shows what the test itself sent.
        board->control("clear 0");
    }

    static void send(const bytes &f)
    {
        ASSERT_EQ(uart_send(0, f.data(), static_cast<uint32_t>(f.size())),
                  static_cast<int>(f.size()));
    }

    struct read_result {
        int rc = -1;
        int received = -1;
        std::array<reg_reply, 8> replies;
    };

    // Runs one synchronous read and keeps the result code, the reply count and the slots together.
    // The count must not exceed the eight slots of the array.
    static read_result read_chip(const reg_cmd &cmd, int count, int64_t timeout_ms = LONG_WAIT_MS)
    {
        read_result r;
        r.replies.fill(UNTOUCHED);
        r.rc = sync_get_chip_reg(rt.get(), &cmd, count, r.replies.data(), &r.received, timeout_ms);
        return r;
    }

    static read_result read_core(const reg_cmd &cmd, int count, int64_t timeout_ms = LONG_WAIT_MS)
    {
        read_result r;
        r.replies.fill(UNTOUCHED);
        r.rc = sync_get_core_reg(rt.get(), &cmd, count, r.replies.data(), &r.received, timeout_ms);
        return r;
    }

    static std::vector<uint8_t> addresses_of(const read_result &r)
    {
        std::vector<uint8_t> out;
        // Slots from received onwards still hold the filler, so the loop stops there.
        for (int i = 0; i < r.received; ++i)
            out.push_back(r.replies[static_cast<size_t>(i)].chip_addr);
        return out;
    }
};

TEST_F(ChipCommands, FramesOnTheLine)
{
    set_inactive(rt.get());
    // The fields are the value, a flag for all chips, the chip address, the register and the extra
    // operand. The value goes out with its high byte first: 0x12345678 becomes 12 34 56 78.
    const reg_cmd write_one = {0x12345678, 0, 0x40, 0x14, 0};
    set_chip_reg(rt.get(), &write_one);
    const reg_cmd write_all = {0x000000C1, 1, 0, 0x1C,
                               0x77}; // extra is not a chip-register operand
    set_chip_reg(rt.get(), &write_all);
    // For core registers the extra operand is sent and picks the core; 0xFF, used below, stands
    // for all cores.
    const reg_cmd core_one = {0xDEADBEEF, 0, 0x80, 0x08, 3};
    set_core_reg(rt.get(), &core_one);
    const reg_cmd core_all = {0x00000001, 1, 0, 0x09, 0xFF};
    set_core_reg(rt.get(), &core_all);
    // The chips gave up their addresses above: only the frames count here.
    read_chip({0, 1, 0, 0x00, 0}, 4, 100);
    // With no addresses assigned nobody answers this read. Its result is ignored, and the short
    // wait keeps the test quick.
    read_chip({0, 0, 0x40, 0x14, 0}, 1, 100);
    read_core({0, 0, 0xC0, 0x02, 5}, 1, 100);

    // Two frames are written out byte for byte, which checks the expected values independently of
    // the helper. For the same operation the form for all chips has a command 0x10 higher: 0x41
    // and 0x51, 0x44 and 0x54.
    const std::vector<std::string> expected = {
        "55aa530500"
        "0003", // chain inactive
        hex_text(frame(0x41, {0x40, 0x14, 0x12, 0x34, 0x56, 0x78})),
        hex_text(frame(0x51, {0x00, 0x1C, 0x00, 0x00, 0x00, 0xC1})),
        hex_text(frame(0x44, {0x80, 0x08, 0x03, 0xDE, 0xAD, 0xBE, 0xEF})),
        hex_text(frame(0x54, {0x00, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x01})),
        "55aa520500"
        "000a", // read register 0 of all chips
        hex_text(frame(0x42, {0x40, 0x14})),
        hex_text(frame(0x45, {0xC0, 0x02, 0x05})),
    };
    EXPECT_EQ(board->host_frames(0), expected);
    // Two hex digits make a byte, so characters 6 and 7 are the length byte. For 55aa5305000003
    // that is 05, and 5 + 2 equals its 7 bytes.
    for (const std::string &f : expected)
        EXPECT_EQ(f.size() / 2, std::stoul(f.substr(6, 2), nullptr, 16) + 2)
            << "length byte of " << f;
}

TEST_F(ChipCommands, AddressesGoToTheChipsInChainOrder)
{
    // The reversed plan shows that addresses follow the position in the chain and not their
    // numeric order.
    const uint8_t reversed[] = {0xC0, 0x80, 0x40, 0x00};
    for (const uint8_t *plan : {ADDRESSES, reversed}) {
        board->control("clear 0");
        EXPECT_EQ(set_chipaddr(rt.get(), plan, 4), 0);
        std::vector<std::string> expected = {hex_text(frame(0x53, {0x00, 0x00}))};
        for (int i = 0; i < 4; ++i)
            expected.push_back(hex_text(frame(0x40, {plan[i], 0x00})));
        EXPECT_EQ(board->host_frames(0), expected);
        // Besides the frames, the chips' own state is checked, which shows that they took the
        // addresses.
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(board->chip_field(0, i, "addr"), plan[i]) << "chip " << i;
    }
}

TEST_F(ChipCommands, ReadOfOneChipExpectsOneReply)
{
    const reg_cmd write_all = {0x1B, 1, 0, 0x14, 0};
    set_chip_reg(rt.get(), &write_all);
    // count is the room the caller has; a read of one chip waits for one.
    read_result r = read_chip({0, 0, 0x80, 0x14, 0}, 4);
    EXPECT_EQ(r.rc, REG_READ_OK);
    ASSERT_EQ(r.received, 1);
    EXPECT_EQ(r.replies[0].value, 0x1Bu);
    EXPECT_EQ(r.replies[0].chip_addr, 0x80);
    EXPECT_EQ(r.replies[0].reg_addr, 0x14);
    // The second slot keeps its filler although the caller offered room for four.
    EXPECT_EQ(r.replies[1].value, UNTOUCHED.value);
}

TEST_F(ChipCommands, BroadcastReadCollectsEveryChip)
{
    read_result r = read_chip({0, 1, 0, 0x00, 0}, 4);
    EXPECT_EQ(r.rc, REG_READ_OK);
    // The replies come in chain order, which matches the addresses SetUp gave out.
    EXPECT_EQ(addresses_of(r), (std::vector<uint8_t>{0x00, 0x40, 0x80, 0xC0}));
    for (int i = 0; i < r.received; ++i) {
        EXPECT_EQ(r.replies[static_cast<size_t>(i)].value,
                  r.replies[static_cast<size_t>(i)].chip_addr)
            << "register 0 reads as the address";
        EXPECT_EQ(r.replies[static_cast<size_t>(i)].reg_addr, 0x00);
    }
}

TEST_F(ChipCommands, BadChecksumIsSkippedAndTheRestStillArrive)
{
    board->control("corrupt 0 1 1");
    read_result r = read_chip({0, 1, 0, 0x00, 0}, 4);
    // The spoiled reply is that of chip 1, address 0x40. It is left out, the other three are kept,
    // and the result code reports the checksum rather than a time-out.
    EXPECT_EQ(r.rc, REG_READ_CRC);
    EXPECT_EQ(addresses_of(r), (std::vector<uint8_t>{0x00, 0x80, 0xC0}));
}

TEST_F(ChipCommands, MissingRepliesEndInATimeOut)
{
    // One more expected than there are chips: the four are kept.
    read_result r = read_chip({0, 1, 0, 0x00, 0}, 5, 200);
    EXPECT_EQ(r.rc, REG_READ_TIMEOUT);
    EXPECT_EQ(r.received, 4);

    // The chips stay dead until the next SetUp revives them.
    board->control("chip 0 * dead");
    r = read_chip({0, 1, 0, 0x00, 0}, 4, 100);
    EXPECT_EQ(r.rc, REG_READ_TIMEOUT);
    EXPECT_EQ(r.received, 0);
}

TEST_F(ChipCommands, MalformedReplyEndsTheRead)
{
    // Nobody has address 0x10, so the read waits; ten bytes that are not a
    // chip register reply then arrive in its queue.
    const int64_t before = board->link_counter(0, "commands");
    // The read blocks, so it runs on another thread. Its 20 seconds outlast the polling below, at
    // least 2000 sleeps of 5 ms or about 10 seconds, so that it is normally still waiting when the
    // bytes arrive.
    auto pending = std::async(std::launch::async, [] {
        return read_chip({0, 0, 0x10, 0x00, 0}, 1, 20000);
    });
    // A rise in the command counter shows that the read has gone out, so the bytes are queued
    // during the read and not before it.
    for (int i = 0; i < 2000 && board->link_counter(0, "commands") == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(board->link_counter(0, "commands"), before) << "the read was never sent";
    const bytes core_shape = {0xAA, 0x55, 0x09, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    // Goes straight into the queue the read takes from, without passing over the emulated line.
    queue_enqueue(rt->reg_queue, core_shape.data(), core_shape.size());
    read_result r = pending.get();
    EXPECT_EQ(r.rc, REG_READ_MALFORMED);
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(r.replies[0].value, UNTOUCHED.value);
}

TEST_F(ChipCommands, CoreRegisterReads)
{
    const reg_cmd write_all_cores = {0x0000CAFE, 1, 0, 0x08, 0xFF};
    set_core_reg(rt.get(), &write_all_cores);
    // Naming one core of one chip makes this a single-reply read, although there is room for four.
    read_result r = read_core({0, 0, 0x40, 0x08, 3}, 4);
    EXPECT_EQ(r.rc, REG_READ_OK);
    ASSERT_EQ(r.received, 1);
    EXPECT_EQ(r.replies[0].value, 0xCAFEu);
    EXPECT_EQ(r.replies[0].chip_addr, 0x40);
    EXPECT_EQ(r.replies[0].reg_addr, 0x08);
    // The extra field of a core reply carries the number of the core that answered.
    EXPECT_EQ(r.replies[0].extra, 3);

    // All cores of one chip: one reply per enabled core.
    const reg_cmd two_cores = {0x3, 0, 0x40, 0x50, 0};
    // Register 0x50 takes one bit per core: 0x3 enables cores 0 and 1, so the read below expects
    // two replies.
    set_chip_reg(rt.get(), &two_cores);
    r = read_core({0, 0, 0x40, 0x08, 0xFF}, 2);
    EXPECT_EQ(r.rc, REG_READ_OK);
    ASSERT_EQ(r.received, 2);
    EXPECT_EQ(r.replies[0].extra, 0);
    EXPECT_EQ(r.replies[1].extra, 1);
}

TEST_F(ChipCommands, PingCountsTheChipsThatAnswer)
{
    EXPECT_EQ(ping_allchip(rt.get()), 4);
    board->control("chip 0 2 dead");
    EXPECT_EQ(ping_allchip(rt.get()), 3);
}

TEST_F(ChipCommands, RegisterTwentyExchangeSkipsUnknownAddresses)
{
    // The chips get 40, 41, 42 and 43 degrees, so a value stored in the wrong slot would show.
    for (int i = 0; i < 4; ++i)
        board->control("temp 0 " + std::to_string(i) + " " + std::to_string(40 + i) + " 60");
    // The sensor at 0x98, its register 0: the board temperature.
    const uint32_t command = 0x00980000;
    EXPECT_EQ(send_iic_update_cmd(rt.get(), command), 0);
    EXPECT_EQ(board->host_frames(0).back(),
              hex_text(frame(0x51, {0x00, 0x20, 0x00, 0x98, 0x00, 0x00})));

    // The runtime knows three of the four addresses.
    rt->chip_addr = {0x00, 0x40, 0x80, 0x77};
    std::array<uint32_t, 4> values;
    values.fill(0xEEEEEEEE);
    const int n = get_iic_update_reg(rt.get(), 4, values.data());
    // Put back before the checks, because later tests use the same runtime.
    rt->chip_addr.assign(std::begin(ADDRESSES), std::end(ADDRESSES));
    // All four replies are counted, including the one from 0xC0, which the altered address list
    // does not contain.
    EXPECT_EQ(n, 4);
    // The temperature sits in the top byte above the echoed command: for chip 1, 41 is 0x29 and
    // the value is 0x29980000.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(values[i], (40 + i) << 24 | command) << "chip " << i;
    // Slot 3 belongs to address 0x77, which no chip has, so nothing is written there.
    EXPECT_EQ(values[3], 0xEEEEEEEEu);
}

TEST_F(ChipCommands, NothingIsSentBeforeTheRuntimeIsUp)
{
    // A freshly made runtime that was never marked as up, separate from the shared one.
    backend_runtime idle;
    idle.chip_num = 4;
    const reg_cmd cmd = {1, 1, 0, 0x14, 0};
    const uint8_t addr[] = {0x00};
    reg_reply replies[4];
    int received = -1;
    uint32_t values[4] = {};
    EXPECT_EQ(set_inactive(&idle), RUNTIME_NOT_INITED);
    EXPECT_EQ(set_chipaddr(&idle, addr, 1), RUNTIME_NOT_INITED);
    EXPECT_EQ(set_chip_reg(&idle, &cmd), RUNTIME_NOT_INITED);
    EXPECT_EQ(set_core_reg(&idle, &cmd), RUNTIME_NOT_INITED);
    EXPECT_EQ(sync_get_chip_reg(&idle, &cmd, 4, replies, &received, 10), RUNTIME_NOT_INITED);
    // The count is set to 0 even when the read is refused, so a caller does not see its old value.
    EXPECT_EQ(received, 0);
    EXPECT_EQ(sync_get_core_reg(&idle, &cmd, 4, replies, &received, 10), RUNTIME_NOT_INITED);
    EXPECT_EQ(send_iic_update_cmd(&idle, 0), RUNTIME_NOT_INITED);
    // Counting and the 0x20 read report no chips rather than the refusal.
    EXPECT_EQ(ping_allchip(&idle), 0);
    EXPECT_EQ(get_iic_update_reg(&idle, 4, values), 0);
    EXPECT_TRUE(board->host_frames(0).empty());
}

TEST_F(ChipCommands, ChainWithoutARuntimeUsesItsRegisterOnlyRuntime)
{
    int n = 0;
    // A created runtime for chain 2 would be used in place of the fallback, so the test first
    // makes sure there is none.
    backend_runtime **created = get_all_created_runtime(&n);
    for (int i = 0; i < n; ++i)
        ASSERT_NE(created[i]->device_id, 2) << "chain 2 must have no created runtime here";

    backend_runtime *regio = get_fake_regio_runtime(2);
    ASSERT_NE(regio, nullptr);
    // Asking again gives the same object rather than a second one for the chain.
    EXPECT_EQ(get_fake_regio_runtime(2), regio);
    EXPECT_EQ(regio->device_id, 2);
    EXPECT_EQ(regio->resp_queue, regio->reg_queue);
    EXPECT_EQ(regio->inited.load(), 1);
    EXPECT_EQ(regio->name, nullptr);
    // No permanent reader belongs to this runtime; the reads below start one for their own
    // duration.
    EXPECT_FALSE(regio->get_response_thread.joinable());
    // Ids just outside 0 to 255 give no runtime; the _by_id calls at the end turn such an id into
    // RUNTIME_NOT_INITED.
    EXPECT_EQ(get_fake_regio_runtime(-1), nullptr);
    EXPECT_EQ(get_fake_regio_runtime(256), nullptr);

    board->control("clear 2");
    const reg_cmd write_all = {0x00ABCDEF, 1, 0, 0x14, 0};
    EXPECT_EQ(set_chip_reg_by_id(2, &write_all), 0);
    const reg_cmd read_all = {0, 1, 0, 0x14, 0};
    reg_reply replies[4];
    int received = 0;
    EXPECT_EQ(sync_get_chip_reg_by_id(2, &read_all, 4, replies, &received, LONG_WAIT_MS),
              REG_READ_OK);
    ASSERT_EQ(received, 4);
    for (const reg_reply &r : replies)
        EXPECT_EQ(r.value, 0x00ABCDEFu);
    EXPECT_EQ(ping_allchip_by_id(2), 4);
    // The reader of each read was stopped again.
    EXPECT_EQ(regio->get_response_stop.load(), 0);
    EXPECT_TRUE(board->host_frames(0).empty()) << "chain 0 was not touched";

    const reg_cmd cmd = {0, 1, 0, 0x00, 0};
    EXPECT_EQ(sync_get_chip_reg_by_id(300, &cmd, 4, replies, &received, 10), RUNTIME_NOT_INITED);
    EXPECT_EQ(set_chip_reg_by_id(300, &cmd), RUNTIME_NOT_INITED);
}

TEST(ChipAddressPlan, EvenlySpreadOverTheByte)
{
    // The interval is 256 divided by the count, rounded down: three chips give 85, so the
    // addresses are 0, 85 (0x55) and 170 (0xAA). A count of 0 gives interval 0 and writes nothing.
    const struct {
        int count;
        int interval;
        std::vector<uint8_t> addresses;
    } cases[] = {
        {1, 256, {0x00}},
        {2, 128, {0x00, 0x80}},
        {3, 85, {0x00, 0x55, 0xAA}},
        {4, 64, {0x00, 0x40, 0x80, 0xC0}},
        {0, 0, {}},
    };
    for (const auto &c : cases) {
        // The four planners share one signature and must agree on these cases.
        for (auto plan :
             {makeup_chip_addr, makeup_chip_addr_beam, makeup_chip_addr_vbk, makeup_chip_addr_ae}) {
            std::vector<uint8_t> out(8, 0xEE);
            EXPECT_EQ(plan(out.data(), c.count), c.interval) << c.count;
            std::vector<uint8_t> expected = c.addresses;
            // Padding with the same filler as the output buffer lets the comparison catch a write
            // past the last address.
            expected.resize(8, 0xEE);
            EXPECT_EQ(out, expected) << c.count;
        }
    }
}

} // namespace
