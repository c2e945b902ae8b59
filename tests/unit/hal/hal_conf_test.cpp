// The board description file: what it must hold, what each accessor gives,
// and the error code and message of each way the file can be wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hal/hal_conf.h"
#include "hal/hal_test_util.h"

namespace {

// Checks how hal_load_conf parses a JSON board description and what the accessors return
// afterwards. Each test writes a description into its own temporary directory, loads it through
// load(), which keeps the printed text in output, and then queries accessors that take no handle,
// so the loaded configuration is state shared across the process. The parameterised tests load a
// good file before a bad one, to show that a failed load also drops the earlier values.
class HalConf : public testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable array
        // rather than a pointer to a literal.
        char templ[] = "/tmp/talvern-halconf-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes text as the description and loads it; the result.
    int load(const std::string &text)
    {
        std::string path = (dir / "hal_conf.json").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before hal_load_conf opens it.
        std::ofstream(path) << text;
        // No case expects 99, so a result that was never assigned cannot pass for a real return
        // code.
        int rc = 99;
        output = captured([&] { rc = hal_load_conf(path.c_str()); });
        return rc;
    }

    // With no configuration every accessor here gives -1, even for id 0, whereas a loaded
    // configuration answers an unknown chain id with -2.
    static void expect_nothing_loaded()
    {
        EXPECT_EQ(hal_led_red_addr(), -1);
        EXPECT_EQ(hal_led_green_addr(), -1);
        EXPECT_EQ(hal_key_reset_addr(), -1);
        EXPECT_EQ(hal_key_ipreport_addr(), -1);
        EXPECT_EQ(hal_chain_uart_addr(0), -1);
        EXPECT_EQ(hal_chain_plug_addr(0), -1);
        EXPECT_EQ(hal_chain_reset_addr(0), -1);
        EXPECT_EQ(hal_chain_max_num(), -1);
        EXPECT_EQ(hal_fan_addr(0), -1);
        EXPECT_EQ(hal_fan_max_speed(0), -1);
        EXPECT_EQ(hal_fan_number(), -1);
    }

    std::filesystem::path dir;
    std::string output;
};

// The chain ids 0 and 7 leave a gap, so a lookup by array position instead of by id would fail.
// Chain 7 also omits plug and reset to exercise the default.
const char *const GOOD = R"({
  "chain": [{"id": 0, "uart": 2, "plug": 3, "reset": 4}, {"id": 7, "uart": 9}],
  "fan": [{"id": 0, "name": 10, "max": 6000}, {"id": 1, "name": 11, "max": 6600}],
  "red": 941, "green": 942, "reset": 943, "ipreport": 944
})";

TEST_F(HalConf, AccessorsGiveWhatTheFileSays)
{
    ASSERT_EQ(load(GOOD), 0) << output;
    EXPECT_EQ(hal_led_red_addr(), 941);
    EXPECT_EQ(hal_led_green_addr(), 942);
    EXPECT_EQ(hal_key_reset_addr(), 943);
    EXPECT_EQ(hal_key_ipreport_addr(), 944);
    EXPECT_EQ(hal_chain_uart_addr(0), 2);
    EXPECT_EQ(hal_chain_plug_addr(0), 3);
    EXPECT_EQ(hal_chain_reset_addr(0), 4);
    // A missing key reads as 0.
    EXPECT_EQ(hal_chain_uart_addr(7), 9);
    EXPECT_EQ(hal_chain_plug_addr(7), 0);
    // An unknown id gives -2 for the addresses, but hal_fan_max_speed below gives -1.
    EXPECT_EQ(hal_chain_uart_addr(5), -2);
    // This is the number of entries, not the highest id: ids 0 and 7 count as 2.
    EXPECT_EQ(hal_chain_max_num(), 2);
    EXPECT_EQ(hal_fan_addr(1), 11);
    EXPECT_EQ(hal_fan_max_speed(1), 6600);
    EXPECT_EQ(hal_fan_addr(4), -2);
    EXPECT_EQ(hal_fan_max_speed(4), -1);
    EXPECT_EQ(hal_fan_number(), 2);
    // The document is echoed in compact form, with the function in front.
    EXPECT_EQ(output.rfind("hal_load_conf:", 0), 0u) << output;
    EXPECT_NE(output.find(R"(json = {"chain":[{"id":0,"uart":2,"plug":3,"reset":4},{"id":7,"uart":9}],)"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("} \n"), std::string::npos) << output;
}

TEST_F(HalConf, OnlyTheFirstSixteenChainsAndSixFansAreKept)
{
    std::string chains, fans;
    // Entry i carries id i and uart 100 + i, so the value read back identifies the entry: id 15
    // must give 115.
    for (int i = 0; i < 20; ++i)
        chains += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"uart":)" +
                  std::to_string(100 + i) + "}";
    for (int i = 0; i < 8; ++i)
        fans += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"name":1,"max":2})";
    ASSERT_EQ(load(R"({"chain":[)" + chains + R"(],"fan":[)" + fans +
                   R"(],"red":1,"green":2,"reset":3,"ipreport":4})"),
              0)
        << output;
    EXPECT_EQ(hal_chain_max_num(), 16);
    EXPECT_EQ(hal_chain_uart_addr(15), 115);
    // Id 16 is the seventeenth entry; it is dropped without failing the load and then looks like
    // any unknown id.
    EXPECT_EQ(hal_chain_uart_addr(16), -2);
    EXPECT_EQ(hal_fan_number(), 6);
    EXPECT_EQ(hal_fan_addr(6), -2);
}

struct bad_case {
    const char *name;
    std::string text;
    int code;
    const char *message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const bad_case &c, std::ostream *os)
{
    *os << c.name;
}

class HalConfErrors : public HalConf, public testing::WithParamInterface<bad_case> {};

TEST_P(HalConfErrors, RefusesTheFileAndForgetsTheOldOne)
{
    const bad_case &c = GetParam();
    // Loading a good file first makes the final check meaningful: the accessors held real values
    // that the failed load must clear.
    ASSERT_EQ(load(GOOD), 0);
    EXPECT_EQ(load(c.text), c.code);
    // The configuration module's name and a position stand in front.
    EXPECT_NE(output.find(std::string("hal_conf.cpp,")), std::string::npos) << output;
    // The leading space and the newline pin the message to the end of its line, so extra text
    // after it fails the test.
    EXPECT_NE(output.find(std::string(" ") + c.message + "\n"), std::string::npos) << output;
    expect_nothing_loaded();
}

// Valid fragments for the cases below, so that a case reaches the check it is aimed at.
const std::string FANS = R"("fan":[{"id":0,"name":1,"max":2}])";
const std::string CHAINS = R"("chain":[{"id":0,"uart":0,"plug":0,"reset":0}])";

// Several texts lack later keys too, which pins the order of the checks: FanMissing also has no
// red, yet must report -4 rather than -6. Unlike plug or reset inside a chain entry, the top-level
// numbers have no default, and a real such as 1.5 is refused.
INSTANTIATE_TEST_SUITE_P(
    EveryCheck, HalConfErrors,
    testing::Values(bad_case{"NotJson", "{chain", -1, "bad json format"},
                    bad_case{"NotAnObject", "[1,2]", -1, "bad json format"},
                    bad_case{"ChainNotArray", R"({"chain":{},)" + FANS + "}", -2, "bad chain format"},
                    bad_case{"ChainEntryNotObject", R"({"chain":[1],)" + FANS + "}", -3, "bad object in chain"},
                    bad_case{"FanMissing", "{" + CHAINS + "}", -4, "bad fan format"},
                    bad_case{"FanEntryNotObject", "{" + CHAINS + R"(,"fan":["x"]})", -5, "bad object in fan"},
                    bad_case{"RedIsAString", "{" + CHAINS + "," + FANS + R"(,"red":"941","green":1,"reset":1,"ipreport":1})",
                             -6, "bad red"},
                    bad_case{"GreenMissing", "{" + CHAINS + "," + FANS + R"(,"red":1,"reset":1,"ipreport":1})", -7,
                             "bad green"},
                    bad_case{"ResetIsReal", "{" + CHAINS + "," + FANS + R"(,"red":1,"green":1,"reset":1.5,"ipreport":1})",
                             -8, "bad reset"},
                    bad_case{"IpreportMissing", "{" + CHAINS + "," + FANS + R"(,"red":1,"green":1,"reset":1})", -9,
                             "bad ipreport"}),
    [](const testing::TestParamInfo<bad_case> &info) { return std::string(info.param.name); });

// An unreadable path gives the same code and message as malformed text, so callers cannot tell the
// two apart by the result.
TEST_F(HalConf, MissingFileIsBadJson)
{
    int rc = 99;
    output = captured([&] { rc = hal_load_conf((dir / "absent.json").c_str()); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(output.find(" bad json format\n"), std::string::npos) << output;
    expect_nothing_loaded();
}

} // namespace
