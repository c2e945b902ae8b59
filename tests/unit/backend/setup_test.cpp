// The set-up and reset sequences against the real command layer, device
// layer and HAL, on one emulated chain of four chips with timing off. The
// emulator records every frame on the chain, so each test compares the
// command frames the chips received with the ones the sequence must send.
// The chips' own pauses (100 ms per address, 20 ms per core write, 2 s after
// the cores go off) make these the slow tests of the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "backend/crc.h"
#include "backend/runtime.h"
#include "backend/setup.h"
#include "support/emulated_board.h"

namespace
{

using bytes = std::vector<uint8_t>;

// ---- Command frames as the chips must receive them ---------------------------

bytes command(uint8_t cmd, const bytes &operands)
{
    bytes f(4 + operands.size() + 1);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = cmd;
    f[3] = static_cast<uint8_t>(operands.size() + 3);
    std::copy(operands.begin(), operands.end(), f.begin() + 4);
    f.back() = QX_CRC5(f.data() + 2, (f[3] - 1u) * 8u);
    return f;
}

bytes write_all(uint8_t reg, uint32_t value)
{
    return command(0x51,
                   {0x00, reg, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

bytes chain_inactive()
{
    return command(0x53, {0x00, 0x00});
}
bytes set_address(uint8_t addr)
{
    return command(0x40, {addr, 0x00});
}
bytes read_all(uint8_t reg)
{
    return command(0x52, {0x00, reg});
}

// Reset: software reset, the core disable writes, chain inactive.
std::vector<std::string> reset_frames(int core_disable_writes)
{
    std::vector<std::string> f = {hex_text(write_all(0x44, 1))};
    for (int i = 0; i < core_disable_writes; ++i)
        f.push_back(hex_text(write_all(0x50, 0)));
    f.push_back(hex_text(chain_inactive()));
    return f;
}

// Set-up: software reset, addresses, the scan, ticket mask, core enables.
std::vector<std::string> setup_frames(const bytes &addresses, uint32_t ticket_mask, int core_writes)
{
    std::vector<std::string> f = {hex_text(write_all(0x44, 1)), hex_text(chain_inactive())};
    for (uint8_t a : addresses)
        f.push_back(hex_text(set_address(a)));
    f.push_back(hex_text(read_all(0x00)));
    f.push_back(hex_text(write_all(0x14, ticket_mask)));
    for (int k = 0; k < core_writes; ++k)
        f.push_back(hex_text(write_all(0x50, k == 31 ? 0xFFFFFFFFu : (2u << k) - 1)));
    return f;
}

// ---- One emulated chain for the whole suite ------------------------------------

class ChipSetupOnEmulator : public ::testing::Test
{
  protected:
    static inline std::unique_ptr<emulated_board> board;
    static inline std::unique_ptr<backend_runtime> rt;

    static void SetUpTestSuite()
    {
        board = std::make_unique<emulated_board>();
        ASSERT_TRUE(board->up({"--slots", "0", "--chips", "4"}));
        captured([] {
            dev_ctrl()->dev_config_fpga(3125000); // the emulated chips' power-up speed
            rt = runtime_ctrl_grin29();
            rt->type = 1;
            rt->backend_init(rt.get(), 0);
            // The chain's threads log their start on their own time: here,
            // not in what a test captures.
            EXPECT_TRUE(threads_named({"get_respon_0", "scanhash_0", "send_work_0"}));
        });
    }

    static void TearDownTestSuite()
    {
        captured([] {
            if (rt && rt->inited.load())
                rt->backend_exit(rt.get());
        });
        rt.reset();
        board.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(rt && rt->inited.load()) << "the emulated chain did not come up";
        control("chip 0 * ok");
        control("corrupt 0 * 0");
        control("clear 0");
    }

    static json_ref control(const std::string &line) { return board->control(line); }
    static std::vector<std::string> host_frames() { return board->host_frames(0); }

    static std::vector<std::string> concat(std::vector<std::string> a,
                                           const std::vector<std::string> &b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Runs the algorithm's reset and set-up as start_mining does, quietly.
    static void reset_and_set_up(const backend_template &algo)
    {
        captured([&] {
            algo.softreset_all_chip(rt.get());
            algo.setup_all_chip(rt.get());
        });
    }
};

TEST_F(ChipSetupOnEmulator, Grin29SendsItsSequenceAndFindsEveryChip)
{
    reset_and_set_up(backend_template_grin29);

    EXPECT_EQ(host_frames(),
              concat(reset_frames(4), setup_frames({0x00, 0x40, 0x80, 0xC0}, 32, 4)));
    EXPECT_EQ(rt->chip_addr, (bytes{0x00, 0x40, 0x80, 0xC0}));
    EXPECT_EQ(rt->addr_interval.load(), 64);
    EXPECT_EQ(rt->detected_chip_num.load(), 4);
    EXPECT_EQ(rt->chip_bitmask[0].load(), 0xFu);
    EXPECT_EQ(rt->ticket_mask, 32);
    EXPECT_EQ(rt->freq.load(), 100);

    // What the chips hold afterwards.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(board->chip_field(0, i, "addr"), static_cast<int64_t>(i * 64));
        EXPECT_EQ(board->chip_field(0, i, "cores"), 0xF);
    }
}

TEST_F(ChipSetupOnEmulator, ChipsThatDoNotAnswerTheScanKeepTheirBitsClear)
{
    // The chips at 0x40 and 0xC0 take their addresses, but their answers
    // to the scan arrive damaged.
    control("corrupt 0 1 1");
    control("corrupt 0 3 1");
    captured([] { setup_all_chip_grin29(rt.get()); });

    EXPECT_EQ(rt->chip_bitmask[0].load(), 0x5u);
    EXPECT_EQ(rt->detected_chip_num.load(), 2);
}

TEST_F(ChipSetupOnEmulator, VbkAeAndBeamSendTheirRegistersInOrder)
{
    const struct {
        const char *name;
        const backend_template *algo;
        int core_disable_writes;
        bytes addresses;
        uint32_t ticket_mask;
        int core_writes;
        int32_t addr_interval; // -1: left as it was
        int32_t freq;
    } cases[] = {
        {"vbk", &backend_template_vbk, 4, {0x00, 0x40, 0x80, 0xC0}, 27, 4, 64, 100},
        {"ae", &backend_template_ae, 1, {0x00, 0x80}, 2, 1, 128, 100},
        // beam has no core disable, leaves the interval alone and switches
        // its 32 cores on one by one.
        {"beam", &backend_template_beam, 0, {0x00}, 27, 32, -1, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control("clear 0");
        rt->addr_interval = 99;
        reset_and_set_up(*c.algo);

        EXPECT_EQ(host_frames(), concat(reset_frames(c.core_disable_writes),
                                        setup_frames(c.addresses, c.ticket_mask, c.core_writes)));
        EXPECT_EQ(rt->addr_interval.load(), c.addr_interval < 0 ? 99 : c.addr_interval);
        EXPECT_EQ(rt->ticket_mask, static_cast<int32_t>(c.ticket_mask));
        EXPECT_EQ(rt->freq.load(), c.freq);
        EXPECT_EQ(rt->detected_chip_num.load(), static_cast<int>(c.addresses.size()));
    }
}

TEST_F(ChipSetupOnEmulator, LinkSpeedGoesToTheVbkAndAeChipsOnly)
{
    const std::string out = captured([] {
        EXPECT_EQ(set_baud_grin29(rt.get(), 3125000), 0);
        EXPECT_EQ(set_baud_beam(rt.get(), 3125000), 0);
        EXPECT_EQ(set_baud_vbk(rt.get(), 3125000), 0);
        EXPECT_EQ(set_baud_ae(rt.get(), 3125000), 0);
    });

    const std::string misc = hex_text(write_all(0x1C, 0x00C1));
    EXPECT_EQ(host_frames(), (std::vector<std::string>{misc, misc}));
    EXPECT_EQ(out, "set_misc value 000000c1\nset_misc value 000000c1\n");
}

// ---- Without a chain ------------------------------------------------------------

TEST(ChipSetupNotInited, WritesNothingAndStillFillsTheRecord)
{
    backend_runtime rt(backend_template_ae);
    rt.chip_addr.assign(2, 0xFF);
    rt.chip_bitmask = std::make_unique<std::atomic<uint32_t>[]>(1);
    rt.chip_bitmask[0] = 0x3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rt.setup_all_chip(&rt), 0);
    EXPECT_EQ(rt.set_baud(&rt, 115200), 4);
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.rfind("setup_all_chip_ae\n", 0), 0u) << out;
    EXPECT_NE(out.find("ChipSetting_get_addr_AE detect 0 chips"), std::string::npos) << out;
    EXPECT_NE(out.find("set_misc value 00001ac1\n"), std::string::npos) << out;
    EXPECT_EQ(rt.chip_addr, (bytes{0x00, 0x80}));
    EXPECT_EQ(rt.addr_interval.load(), 128);
    EXPECT_EQ(rt.detected_chip_num.load(), 0);
    EXPECT_EQ(rt.chip_bitmask[0].load(), 0u) << "no chip answered this scan";
    EXPECT_EQ(rt.ticket_mask, 2);
    EXPECT_EQ(rt.freq.load(), 100);
}

TEST(MiscValue, EachRateHasItsCode)
{
    const struct {
        int64_t baud;
        uint32_t value;
    } rates[] = {{115200, 0x1AC1},   {460800, 0x06C1},  {921600, 0x02C1},
                 {1562500, 0x01C1},  {3125000, 0x00C1}, {6250000, 0x0041},
                 {12500000, 0x0001}, {9600, 0x1AC1},    {-1, 0x1AC1}};
    for (const auto &r : rates)
        EXPECT_EQ(misc_value_for_baud(r.baud), r.value) << r.baud;
}

} // namespace
