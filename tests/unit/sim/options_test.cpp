// Tests of the emulator's command line: defaults, every option, bad command
// lines and the help text.
#include <gmock/gmock.h>

#include "sim/sim.h"

namespace
{

// Puts the program name in front, since argv[0] is not an option, and runs the real parser on the
// result. The returned code is 0 for a good line, 1 for help and -1 for an error. args is taken by
// value, so its strings can be handed out as writable pointers.
int parse(std::vector<std::string> args, sim_options *out, std::string *error)
{
    // The name goes in before the pointers are gathered, because inserting moves the strings and
    // would leave earlier pointers stale.
    args.insert(args.begin(), "talvern-sim");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    return sim_parse_options(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(SimOptions, DefaultsAndEveryOption)
{
    sim_options o;
    std::string error;
    ASSERT_EQ(parse({"--dir", "/tmp/d"}, &o, &error), 0) << error;
    EXPECT_EQ(o.dir, "/tmp/d");
    EXPECT_FALSE(o.q3);
    EXPECT_EQ(o.slots, (std::vector<int>{0, 1}));
    EXPECT_EQ(o.chips, 4);
    EXPECT_EQ(o.chip_baud, 3125000u);
    EXPECT_TRUE(o.timing);
    EXPECT_EQ(o.lag_scale, 1.0);
    EXPECT_EQ(o.seed, 1u);

    // Mixes both spellings, "--dir=/x" and "--family q3". The slots come back as {2, 0}, in the
    // order given and not sorted, and the seed is the largest 64-bit value.
    ASSERT_EQ(parse({"--dir=/x", "--family", "q3", "--slots", "2,0", "--chips", "1", "--chip-baud",
                     "115200", "--timing=off", "--faults", "f.txt", "--seed",
                     "18446744073709551615", "--lag-scale", "0.05"},
                    &o, &error),
              0)
        << error;
    EXPECT_TRUE(o.q3);
    EXPECT_EQ(o.slots, (std::vector<int>{2, 0}));
    EXPECT_EQ(o.chips, 1);
    EXPECT_EQ(o.chip_baud, 115200u);
    EXPECT_FALSE(o.timing);
    EXPECT_EQ(o.lag_scale, 0.05);
    EXPECT_EQ(o.faults_file, "f.txt");
    EXPECT_EQ(o.seed, UINT64_MAX);

    // An empty list is a valid value and means no slots. The same o still holds {2, 0} from the
    // parse before, so the option has to replace the list, not add to it.
    ASSERT_EQ(parse({"--dir", "d", "--slots", ""}, &o, &error), 0);
    EXPECT_TRUE(o.slots.empty());
}

TEST(SimOptions, BadCommandLines)
{
    // Each row gives a part of the expected message, which also names the row when a check fails.
    struct bad {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{}, "--dir DIR is required"},
        {{"--dir"}, "needs a value"},
        {{"--dir", "d", "--family", "q4"}, "bad value for --family: q4"},
        {{"--dir", "d", "--slots", "0,0"}, "bad value for --slots"},
        {{"--dir", "d", "--slots", "1,"}, "bad value for --slots"},
        {{"--dir", "d", "--slots", "16"}, "bad value for --slots"},
        {{"--dir", "d", "--family", "q3", "--slots", "8"}, "slot 8 does not exist on q3"},
        {{"--dir", "d", "--chips", "0"}, "bad value for --chips"},
        {{"--dir", "d", "--chips", "257"}, "bad value for --chips"},
        {{"--dir", "d", "--chip-baud", "9600"}, "bad value for --chip-baud"},
        {{"--dir", "d", "--timing", "yes"}, "bad value for --timing"},
        {{"--dir", "d", "--seed", "-1"}, "bad value for --seed"},
        {{"--dir", "d", "--lag-scale", "0"}, "bad value for --lag-scale"},
        {{"--dir", "d", "--lag-scale", "1.5"}, "bad value for --lag-scale"},
        {{"--dir", "d", "--lag-scale", "-0.5"}, "bad value for --lag-scale"},
        {{"--dir", "d", "--lag-scale", "nan"}, "bad value for --lag-scale"},
        {{"--dir", "d", "--lag-scale", "0.5x"}, "bad value for --lag-scale"},
        {{"--dir", "d", "--bogus", "1"}, "unknown option --bogus"},
    };
    // Every row gets a fresh o and error, so no message can carry over from the row before.
    for (const bad &c : cases) {
        sim_options o;
        std::string error;
        EXPECT_EQ(parse(c.args, &o, &error), -1) << c.error;
        EXPECT_THAT(error, testing::HasSubstr(c.error));
    }
}

TEST(SimOptions, HelpDocumentsTheCommandLine)
{
    sim_options o;
    std::string error;
    testing::internal::CaptureStdout();
    // Help is asked for without --dir, so it must win over the check for the required option.
    EXPECT_EQ(parse({"--help"}, &o, &error), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, sim_usage());
    for (const char *option :
         {"--dir DIR", "--family q3|q5", "--slots LIST", "--chips N", "--chip-baud RATE",
          "--timing on|off", "--faults FILE", "--seed N", "--lag-scale F"})
        EXPECT_THAT(out, testing::HasSubstr(option));
}

} // namespace
