// The command line of talvern-upgrade.
#include <gtest/gtest.h>

#include "hal/hal_test_util.h"
#include "upgrade/upgrade.h"

namespace
{

// What one run of the parser leaves behind: its return value, the options it filled in and the
// text it printed.
struct parsed {
    int status;
    upgrade_options opt;
    std::string out;
};

parsed parse(std::vector<std::string> args)
{
    // The program name goes in before any pointer is taken. A later insert could move the strings
    // and leave the argv entries dangling.
    args.insert(args.begin(), "talvern-upgrade");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // As in main, argv ends with a null pointer that the argument count does not include.
    argv.push_back(nullptr);
    parsed p{};
    p.out = captured([&] {
        p.status = upgrade_parse_options(static_cast<int>(args.size()), argv.data(), &p.opt);
    });
    return p;
}

TEST(UpgradeOptions, DefaultsAndBothOptionForms)
{
    parsed p = parse({"-a", "one.bin", "--bitfile2", "two.bin"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.opt.bitfile[0], "one.bin");
    // The backup name is derived from the image path even though no backup was asked for;
    // opt_backup alone tells whether one is wanted.
    EXPECT_EQ(p.opt.backup[0], "one.bin.bak");
    EXPECT_EQ(p.opt.bitfile[1], "two.bin");
    EXPECT_EQ(p.opt.chip_no, 4);
    EXPECT_EQ(p.opt.mode, upgrade_mode::boot);
    EXPECT_FALSE(p.opt.opt_backup);
    EXPECT_NE(p.out.find("opt a, optarg = one.bin bak one.bin.bak option_index 0 bitfile1\n"),
              std::string::npos);

    // Long names are accepted with a single dash too, and -backup is a flag that takes no value.
    p = parse({"-bitfile1", "x", "-mode", "func", "-chip_no", "8", "-backup"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.opt.bitfile[0], "x");
    EXPECT_EQ(p.opt.mode, upgrade_mode::func);
    EXPECT_EQ(p.opt.chip_no, 8);
    EXPECT_TRUE(p.opt.opt_backup);
    EXPECT_NE(p.out.find("input chip_no 8\n"), std::string::npos);
}

// --help (in each of its forms) prints the usage and ends the run before
// the options after it or the hardware are touched.
TEST(UpgradeOptions, HelpPrintsTheUsageAndEndsTheRun)
{
    for (const char *form : {"--help", "-help", "-h"}) {
        // The "-c 0" after the help option would be refused if it were parsed, so the missing
        // error line shows that parsing stopped at the help.
        parsed p = parse({form, "-c", "0"});
        EXPECT_EQ(p.status, 0) << form;
        EXPECT_TRUE(p.opt.help_shown) << form;
        // rfind with position 0 matches only at the very start, so nothing may be printed before
        // the usage.
        EXPECT_EQ(p.out.rfind("Usage: talvern-upgrade -a IMAGE1 -b IMAGE2", 0), 0u) << p.out;
        EXPECT_EQ(p.out.find("chip_no 0 error"), std::string::npos) << p.out;
    }
    EXPECT_FALSE(parse({"-a", "x"}).opt.help_shown);
}

TEST(UpgradeOptions, ChipCountsOutsideTheRangeAreRefused)
{
    // Besides zero, negative and too large numbers, a number followed by other characters ("4x")
    // is refused as a whole rather than read as 4.
    const std::pair<const char *, const char *> rows[] = {
        {"0", "input chip_no 0 error\n"},   {"10000", "input chip_no 10000 error\n"},
        {"-3", "input chip_no -3 error\n"}, {"4x", "input chip_no 4x error\n"},
        {"abc", "input chip_no abc error\n"},
    };
    for (auto [arg, line] : rows) {
        parsed p = parse({"-c", arg});
        EXPECT_EQ(p.status, 255) << arg;
        // The whole output is compared, so the error line must be the only thing printed.
        EXPECT_EQ(p.out, line);
    }
    // Both ends of the range, 1 and 9999, are accepted.
    EXPECT_EQ(parse({"-c", "9999"}).opt.chip_no, 9999);
    EXPECT_EQ(parse({"-c", "1"}).opt.chip_no, 1);
}

TEST(UpgradeOptions, UnknownModeKeepsTheCurrentOne)
{
    // func is set first because boot is the default: a parser that fell back to the default on
    // "turbo" would be caught. The unknown name is reported but does not fail the run.
    parsed p = parse({"-m", "func", "-m", "turbo"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.opt.mode, upgrade_mode::func);
    EXPECT_NE(p.out.find("unsupport update mode: turbo\n"), std::string::npos);
}

TEST(UpgradeOptions, OverlongPathIsRefusedNotCut)
{
    // 123 characters is the longest path accepted; one more must give an error, not a shortened
    // path that might name another file.
    const std::string longest(123, 'p');
    EXPECT_EQ(parse({"-a", longest}).status, 0);
    parsed p = parse({"-a", longest + "q"});
    EXPECT_EQ(p.status, 255);
    EXPECT_NE(p.out.find("bitfile path too long (124 characters, at most 123)"), std::string::npos);
}

} // namespace
