// Platform bring-up against the emulated board: plug detection of both board
// families, the capability record, the description path, the configuration
// register services and the chain reset lines.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "hal/fpga.h"
#include "hal/hal_test_util.h"
#include "hal/platform.h"
#include "hal/platform_flags.h"
#include "hal/sim_child.h"

namespace {

// One board as the capability record should list it. The chain ids are compared index by index, so
// their order matters.
struct expected_board {
    uint32_t id;
    std::vector<uint32_t> chains;
};

// One simulator setup and what bring-up must make of it: args go to the simulator's command line,
// q3 is the expected family flag, and each entry of lines must occur somewhere in the output.
struct plug_case {
    const char *name;
    std::vector<std::string> args;
    int q3;
    std::vector<expected_board> boards;
    std::vector<std::string> lines; // printed by bring-up
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const plug_case &c, std::ostream *os)
{
    *os << c.name;
}

class PlatformOnEmulator : public testing::Test {
  protected:
    // The library is shut down while the simulator still runs, and the simulator goes last because
    // stop() also deletes the scratch directory. The family flag and both environment variables
    // belong to the whole process and would otherwise leak into the next test. This also works for
    // a test that never started the simulator, as stop() then finds no pid and no directory.
    void TearDown() override
    {
        captured([] {
            platform_uninit();
            fpga_uninit();
        });
        platform_is_q3 = 0;
        unsetenv("TALVERN_FPGA_DEVICE");
        unsetenv("HAL_CONFIG_PATH");
        sim.stop();
    }

    // Returns void because ASSERT_TRUE leaves with a bare return. It ends this helper, not the
    // calling test.
    void start(std::vector<std::string> args)
    {
        // The fixed options go in front, so {"--slots", "0"} becomes --timing off --slots 0.
        args.insert(args.begin(), {"--timing", "off"});
        ASSERT_TRUE(sim.start(args)) << sim.output;
        // The socket path and the directory exist only after sim.start() has made the scratch
        // directory, and platform_init() has to see both variables, so they are set between the
        // two.
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        setenv("HAL_CONFIG_PATH", sim.dir.c_str(), 1);
    }

    // Keeps the result and the printed text of one bring-up. The output member is overwritten on
    // each call, so a test must check it before calling again. The -100 differs from every result
    // the tests expect.
    int init()
    {
        int rc = -100;
        output = captured([&] { rc = platform_init(); });
        return rc;
    }

    // Needs an open FPGA window. A failed read is recorded as a test failure and gives 0.
    static uint32_t reg(uint32_t index)
    {
        uint32_t value = 0;
        EXPECT_EQ(fpga_read(index, &value), 0);
        return value;
    }

    sim_child sim;
    std::string output;
};

class PlugDetection : public PlatformOnEmulator, public testing::WithParamInterface<plug_case> {};

TEST_P(PlugDetection, RecordsThePluggedBoardsOfTheFamily)
{
    const plug_case &c = GetParam();
    start(c.args);
    ASSERT_EQ(init(), 0) << output;

    EXPECT_EQ(platform_is_q3.load(), c.q3);
    EXPECT_TRUE(platform_inited.load());
    capability cap{};
    ASSERT_EQ(get_system_capability(&cap), &cap);
    // The counts are asserted, not just expected, because the loops below use the expected sizes
    // to index the record.
    ASSERT_EQ(cap.board_num, c.boards.size());
    for (size_t b = 0; b < c.boards.size(); ++b) {
        EXPECT_EQ(cap.boards[b].board_id, c.boards[b].id) << "board " << b;
        ASSERT_EQ(cap.boards[b].chain_num, c.boards[b].chains.size()) << "board " << b;
        for (size_t k = 0; k < c.boards[b].chains.size(); ++k)
            EXPECT_EQ(cap.boards[b].chain_id[k], c.boards[b].chains[k]) << "board " << b << " chain " << k;
    }
    for (const std::string &line : c.lines)
        EXPECT_NE(output.find(line), std::string::npos) << "missing: " << line << "\n" << output;
    // Every line of bring-up carries the function and a position in front.
    EXPECT_NE(output.find("platform_init:"), std::string::npos);
}

// The plug value has one bit per slot: slots 0, 1, 2, 4 and 6 give 1 + 2 + 4 + 16 + 64 = 0x57. In
// the Q3 cases slot s carries chains s + 1, 8 + 2s and 9 + 2s, so slot 2 has 3, 12 and 13; in the
// Q5 cases slot s carries chain s alone. A slot can be reported as plugged and still be missing
// from the board list. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Families, PlugDetection,
    testing::Values(
        plug_case{"Q3SlotsZeroAndTwo",
                  {"--family", "q3", "--slots", "0,2"},
                  1,
                  {{0, {1, 8, 9}}, {2, {3, 12, 13}}},
                  {"HASH_ON_PLUG Q3 = 0x5\n", "slot 0 pluged\n", "slot 2 pluged\n", "board num = 2\n",
                   "board id = 0, chain num = 3\n", "\tchain id = 8\n", "board id = 2, chain num = 3\n",
                   "\tchain id = 13\n"}},
        plug_case{"Q3SlotThreeIsNotWired",
                  {"--family", "q3", "--slots", "1,3"},
                  1,
                  {{1, {2, 10, 11}}},
                  {"HASH_ON_PLUG Q3 = 0xa\n", "slot 3 pluged\n", "slot 3 pluged but not added\n"}},
        plug_case{"Q5SlotsZeroAndThree",
                  {"--family", "q5", "--slots", "0,3"},
                  0,
                  {{0, {0}}, {3, {3}}},
                  {"HASH_ON_PLUG Q5 = 0x9\n", "slot 0 pluged\n", "slot 3 pluged\n", "board id = 3, chain num = 1\n"}},
        plug_case{"Q5FifthBoardIsLeftOut",
                  {"--family", "q5", "--slots", "0,1,2,4,6"},
                  0,
                  {{0, {0}}, {1, {1}}, {2, {2}}, {4, {4}}},
                  {"HASH_ON_PLUG Q5 = 0x57\n", "slot 6 pluged\n", "slot 6 pluged but not added\n",
                   "board num = 4\n"}}),
    [](const testing::TestParamInfo<plug_case> &info) { return std::string(info.param.name); });

TEST_F(PlatformOnEmulator, NoBoardPluggedIsReported)
{
    start({"--slots", ""});
    // An empty machine is no error: bring-up returns 0, and the message and a board count of zero
    // are what tell the caller.
    ASSERT_EQ(init(), 0) << output;
    EXPECT_NE(output.find("Cannot Find Any Plug In!\r"), std::string::npos) << output;
    capability cap{};
    get_system_capability(&cap);
    EXPECT_EQ(cap.board_num, 0u);
    EXPECT_EQ(get_system_capability(nullptr), nullptr);
}

TEST_F(PlatformOnEmulator, BringUpSwitchesBypassOnAndIsDoneOnce)
{
    start({"--slots", "0"});
    // The window is opened by hand to read the register before bring-up touches it.
    // platform_init() must then cope with an FPGA that is already initialised.
    captured([] { fpga_init(); });
    const uint32_t before = reg(FPGA_REG_CONFIG);
    EXPECT_EQ(before & (1u << 29), 0u);
    ASSERT_EQ(init(), 0) << output;
    const uint32_t after = reg(FPGA_REG_CONFIG);
    // Comparing the whole register shows that bit 29 is set and nothing else moved: 0x105 would
    // become 0x20000105. The version line prints this full value, taken after the change.
    EXPECT_EQ(after, before | (1u << 29));
    char line[64];
    snprintf(line, sizeof line, "HARDWARE_VERSION = 0x%x\n", after);
    EXPECT_NE(output.find(line), std::string::npos) << output;
    EXPECT_NE(output.find("==========================capability start=========================="), std::string::npos);
    EXPECT_NE(output.find("==========================capability end============================"), std::string::npos);

    // A second bring-up while up does nothing and says nothing.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(output, "");

    // Down again: the links refuse until the next bring-up.
    captured([] { platform_uninit(); });
    EXPECT_FALSE(platform_inited.load());
    uint32_t value = 0;
    // platform_uninit() closes the FPGA window too, so a plain register read now fails.
    EXPECT_EQ(fpga_read(FPGA_REG_CONFIG, &value), -1);
}

TEST_F(PlatformOnEmulator, DescriptionPathFollowsTheEnvironment)
{
    start({"--slots", "0"});
    ASSERT_EQ(init(), 0);
    EXPECT_NE(output.find("hal config path = " + sim.dir.string() + "/hal_conf.json\n"), std::string::npos)
        << output;
}

TEST_F(PlatformOnEmulator, MissingDescriptionUndoesTheBringUp)
{
    start({"--slots", "0"});
    // The second row has no variable set and falls back to /config. Neither directory may hold a
    // usable hal_conf.json on the test machine.
    const char *cases[][2] = {
        {"/tmp/x", "hal config path = /tmp/x/hal_conf.json\n"},
        {nullptr, "hal config path = /config/hal_conf.json\n"},
    };
    for (auto &c : cases) {
        if (c[0])
            setenv("HAL_CONFIG_PATH", c[0], 1);
        else
            unsetenv("HAL_CONFIG_PATH");
        // The FPGA is already open when the description fails to load, so the error path has to
        // close it again. The second round also shows that a failed bring-up can be followed by
        // another attempt.
        EXPECT_EQ(init(), -3) << output;
        EXPECT_NE(output.find(c[1]), std::string::npos) << output;
        EXPECT_NE(output.find("bad json format"), std::string::npos) << output;
        EXPECT_NE(output.find("failed to load hal config\n"), std::string::npos) << output;
        EXPECT_FALSE(platform_inited.load());
        uint32_t value = 0;
        EXPECT_EQ(fpga_read(FPGA_REG_CONFIG, &value), -1) << "the FPGA window stays open";
    }
}

TEST_F(PlatformOnEmulator, UnreachableFpgaFailsFirst)
{
    setenv("TALVERN_FPGA_DEVICE", "/nonexistent/fpga", 1);
    EXPECT_EQ(init(), -1);
    EXPECT_NE(output.find("fpga init failed\n"), std::string::npos) << output;
    // The path line must be absent: the FPGA is opened before the description is looked up.
    EXPECT_EQ(output.find("hal config path"), std::string::npos) << output;
    EXPECT_FALSE(platform_inited.load());
}

TEST_F(PlatformOnEmulator, ConfigurationRegisterServices)
{
    // Before bring-up every service refuses with its own result.
    struct refusal {
        const char *name;
        int (*call)();
        int result;
    };
    // The refusal values differ by function. 2 lies outside the types 0 and 1, while a 0 from
    // is_bypass_mode_enable() can mean either bypass off or platform down. The captureless lambda
    // converts to the plain function pointer in the struct.
    const refusal refusals[] = {
        {"get_hardware_type", get_hardware_type, 2},
        {"set_hardware_type", [] { return set_hardware_type(1); }, -2},
        {"enable_bypass_mode", enable_bypass_mode, -2},
        {"disable_bypass_mode", disable_bypass_mode, -2},
        {"is_bypass_mode_enable", is_bypass_mode_enable, 0},
        {"get_hardware_version", get_hardware_version, 0},
    };
    for (const refusal &r : refusals) {
        int rc = 99;
        std::string said = captured([&] { rc = r.call(); });
        EXPECT_EQ(rc, r.result) << r.name;
        EXPECT_NE(said.find("platform not inited\n"), std::string::npos) << r.name << ": " << said;
        // rfind with position 0 can match only at the very start, so this tests for a prefix.
        EXPECT_EQ(said.rfind(r.name, 0), 0u) << "prefixed with the function: " << said;
    }

    start({"--slots", "0"});
    ASSERT_EQ(init(), 0) << output;
    // The version is the low 16 bits, unlike the bring-up line, which prints the whole register.
    EXPECT_EQ(get_hardware_version(), static_cast<int>(reg(FPGA_REG_CONFIG) & 0xFFFF));
    EXPECT_EQ(is_bypass_mode_enable(), 1);
    EXPECT_EQ(disable_bypass_mode(), 0);
    EXPECT_EQ(is_bypass_mode_enable(), 0);
    EXPECT_EQ(reg(FPGA_REG_CONFIG) & (1u << 29), 0u);
    EXPECT_EQ(enable_bypass_mode(), 0);
    EXPECT_EQ(is_bypass_mode_enable(), 1);

    EXPECT_EQ(set_hardware_type(1), 0);
    EXPECT_EQ(get_hardware_type(), 1);
    EXPECT_EQ(reg(FPGA_REG_CONFIG) >> 31, 1u);
    const uint32_t unchanged = reg(FPGA_REG_CONFIG);
    // An unknown type still returns 0, and the register keeps its value.
    EXPECT_EQ(set_hardware_type(7), 0);
    EXPECT_EQ(reg(FPGA_REG_CONFIG), unchanged);
    EXPECT_EQ(set_hardware_type(0), 0);
    EXPECT_EQ(get_hardware_type(), 0);
    EXPECT_EQ(is_bypass_mode_enable(), 1) << "the type bit leaves the others alone";
}

TEST_F(PlatformOnEmulator, ChainResetLinesAreBitsOfOneRegister)
{
    start({"--slots", "0,1"});
    ASSERT_EQ(init(), 0) << output;
    // Starting from zero lets the checks below compare the whole register.
    fpga_write(FPGA_REG_CHAIN_RESET, 0);
    // Pulling a line low sets its bit and raising it clears the bit. Chains 1 and 5 low give 0x22,
    // and raising chain 1 leaves 0x20.
    EXPECT_EQ(chain_reset_low(1), 0);
    EXPECT_EQ(chain_reset_low(5), 0);
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET), (1u << 1) | (1u << 5));
    EXPECT_EQ(chain_reset_high(1), 0);
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET), 1u << 5);
    // Bit 31 is the highest chain the register can hold, so 0 to 31 is the accepted range.
    EXPECT_EQ(chain_reset_low(31), 0);
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET), (1u << 5) | (1u << 31));
    // No bit for these: refused, register untouched.
    EXPECT_EQ(chain_reset_low(32), -1);
    EXPECT_EQ(chain_reset_high(-1), -1);
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET), (1u << 5) | (1u << 31));
    // A pulse ends released.
    EXPECT_EQ(chain_reset(0), 0);
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET) & 1u, 0u);
    board_reset();
}

TEST(BoardIdentity, HardwareAddresses)
{
    std::array<uint8_t, 6> mac;
    // The filler makes a byte that was never written stand out from the zeros expected of the
    // loopback interface.
    mac.fill(0xEE);
    EXPECT_EQ(get_eth_mac("lo", mac.data()), 0);
    EXPECT_EQ(mac, (std::array<uint8_t, 6>{}));

    int rc = 0;
    std::string said = captured([&] { rc = get_eth_mac("nosuchif0", mac.data()); });
    EXPECT_EQ(rc, -2);
    EXPECT_NE(said.find("error ioctl\n"), std::string::npos) << said;
    // A name longer than the kernel keeps is cut, not overrun.
    captured([&] { rc = get_eth_mac("an-interface-name-far-too-long-for-the-kernel", mac.data()); });
    EXPECT_EQ(rc, -2);

    EXPECT_EQ(get_mac(nullptr), -1);
    EXPECT_EQ(get_uuid(nullptr), -1);
    std::array<uint8_t, 16> uuid;
    uuid.fill(0xEE);
    // The result is ignored because it may depend on the machine's interfaces. Bytes 6 to 15 must
    // be zeroed over the filler either way.
    captured([&] { get_uuid(uuid.data()); });
    for (size_t i = 6; i < uuid.size(); ++i)
        EXPECT_EQ(uuid[i], 0) << "byte " << i;
}

} // namespace
