// Tests of the log line: shape, colours and the level filter, the delta, the
// copy to a redirected standard error, the length cut and syslog mode.
#include <gmock/gmock.h>
#include <regex>
#include <string>

#include "core_fixture.h"

namespace {

class LogTest : public CoreTest {
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        log_reset_last_line_time();
    }
    // Runs fn with standard output and standard error captured.
    static std::pair<std::string, std::string> capture(const std::function<void()> &fn)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fn();
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        return {out, err};
    }
};

TEST_F(LogTest, ConsoleLineShape)
{
    auto [out, err] = capture([] { applog(LOG_LEVEL_NOTICE, "pool %d is active", 3); });
    std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{1,6}\]\(0ms\) pool 3 is active\n)");
    EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

TEST_F(LogTest, ColoursByLevelAndTheLevelFilter)
{
    use_colors = true;
    auto [out, err] = capture([] {
        applog(LOG_LEVEL_WARNING, "careful");
        applog(LOG_LEVEL_INFO, "not shown at the default level");
        applog(LOG_LEVEL_ERR, "bad");
    });
    EXPECT_THAT(out, testing::HasSubstr("\x1b[33m careful\x1b[0m\n"));
    EXPECT_THAT(out, testing::HasSubstr("\x1b[31m bad\x1b[0m\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("not shown")));

    struct {
        int level;
        const char *prefix;
    } table[] = {{3, "\x1b[31m"}, {4, "\x1b[33m"}, {5, "\x1b[01;37m"}, {6, ""},
                 {7, "\x1b[90m"}, {8, ""},         {16, "\x1b[36m"},   {17, ""}, {2, ""}};
    for (auto &row : table) {
        EXPECT_STREQ(log_colour_prefix(row.level), row.prefix) << row.level;
        EXPECT_STREQ(log_colour_suffix(row.level), "\x1b[0m");
    }
    use_colors = false;
    EXPECT_STREQ(log_colour_prefix(3), "");
    EXPECT_STREQ(log_colour_suffix(3), "");
}

TEST_F(LogTest, DeltaIsMeasuredFromThePreviousLine)
{
    auto [out, err] = capture([] {
        applog(LOG_LEVEL_NOTICE, "one");
        applog(LOG_LEVEL_NOTICE, "two");
    });
    std::smatch m;
    std::regex delta(R"(\]\((-?\d+)ms\) two)");
    ASSERT_TRUE(std::regex_search(out, m, delta)) << out;
    EXPECT_GE(std::stoi(m[1]), 0);
    EXPECT_THAT(out, testing::HasSubstr("(0ms) one"));
}

TEST_F(LogTest, RedirectedStandardErrorGetsACopyFollowedByABlankLine)
{
    // Under the test runner standard error is a pipe, not a terminal.
    if (isatty(STDERR_FILENO))
        GTEST_SKIP() << "standard error is a terminal";
    auto [out, err] = capture([] { applog(LOG_LEVEL_ERR, "to both"); });
    EXPECT_EQ(err, out + "\n");
}

TEST_F(LogTest, LongMessagesAreCutAt2047Characters)
{
    std::string big(5000, 'a');
    auto [out, err] = capture([&] { applog(LOG_LEVEL_NOTICE, "%s", big.c_str()); });
    size_t start = out.find(") ") + 2;
    EXPECT_EQ(out.size() - start - 1, LOG_MESSAGE_MAX);
}

TEST_F(LogTest, SyslogModeWritesNothingToTheConsole)
{
    use_syslog = true;
    auto [out, err] = capture([] {
        applog(LOG_LEVEL_ERR, "to the system log");
        simplelog(LOG_LEVEL_ERR, "raw");
    });
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

TEST_F(LogTest, SimpleLogHasNoTimestamp)
{
    auto [out, err] = capture([] { simplelog(LOG_LEVEL_NOTICE, "raw %s\n", "text"); });
    EXPECT_EQ(out, "raw text\n");
}

} // namespace
