// The settings that shorten the daemon's timings in tests: what each value
// of the environment gives, what is refused with a warning, and that the
// defaults stay when the variables are unset.
#include <gmock/gmock.h>

#include <cstdlib>
#include <string>

#include "core/pool.h"
#include "core/test_timing.h"

namespace
{

using testing::HasSubstr;

// Two tables drive the first two tests. One sets a single environment variable per row, reads the
// settings afresh with read_test_timing and checks three numbers and the text printed to stdout;
// the other hands pauses and scales straight to pause_length. The last test asks
// test_timing_settings instead, so it needs a process whose environment has the scale unset. The
// environment belongs to the whole process, which is why the first test clears the variables
// before each row and once more at the end.
struct environment_case {
    const char *variable;
    const char *value; // null: unset
    double pause_scale;
    int stable_seconds;
    int watch_seconds;
    const char *said; // expected in the log ("" : nothing)
};

TEST(TestTiming, ValuesFromTheEnvironment)
{
    // The messages in the table spell out 120 and 30, so a changed constant also needs those rows
    // changed.
    constexpr int STABLE = POOL_STABLE_SECONDS;
    constexpr int WATCH = WATCHPOOL_ROUND_SECONDS;
    // A refused value leaves the default and is quoted in the message; a value equal to the
    // default, such as "1" or "120", is accepted in silence. 1.01, 121 and 31 lie just above their
    // ranges, 0 just below.
    const environment_case cases[] = {
        {PAUSE_SCALE_VARIABLE, nullptr, 1.0, STABLE, WATCH, ""},
        {PAUSE_SCALE_VARIABLE, "", 1.0, STABLE, WATCH, ""},
        {PAUSE_SCALE_VARIABLE, "1", 1.0, STABLE, WATCH, ""},
        {PAUSE_SCALE_VARIABLE, "0.1", 0.1, STABLE, WATCH, "TALVERN_PAUSE_SCALE=0.1: fixed"},
        {PAUSE_SCALE_VARIABLE, "1e-3", 0.001, STABLE, WATCH, "TALVERN_PAUSE_SCALE=0.001"},
        {PAUSE_SCALE_VARIABLE, "0", 1.0, STABLE, WATCH, "TALVERN_PAUSE_SCALE='0' is not a factor"},
        {PAUSE_SCALE_VARIABLE, "1.01", 1.0, STABLE, WATCH, "is not a factor"},
        {PAUSE_SCALE_VARIABLE, "-0.5", 1.0, STABLE, WATCH, "is not a factor"},
        {PAUSE_SCALE_VARIABLE, "0.5x", 1.0, STABLE, WATCH, "is not a factor"},
        {PAUSE_SCALE_VARIABLE, "nan", 1.0, STABLE, WATCH, "is not a factor"},
        {PAUSE_SCALE_VARIABLE, "inf", 1.0, STABLE, WATCH, "is not a factor"},
        {POOL_STABLE_VARIABLE, "5", 1.0, 5, WATCH,
         "TALVERN_POOL_STABLE_SECONDS=5: 5 s instead of 120 s"},
        {POOL_STABLE_VARIABLE, "120", 1.0, 120, WATCH, ""},
        {POOL_STABLE_VARIABLE, "121", 1.0, STABLE, WATCH,
         "TALVERN_POOL_STABLE_SECONDS='121' is not a number of seconds from 1 to 120"},
        {POOL_STABLE_VARIABLE, "0", 1.0, STABLE, WATCH, "is not a number of seconds"},
        {POOL_STABLE_VARIABLE, "2.5", 1.0, STABLE, WATCH, "is not a number of seconds"},
        {POOL_WATCH_VARIABLE, "1", 1.0, STABLE, 1,
         "TALVERN_POOL_WATCH_SECONDS=1: 1 s instead of 30 s"},
        {POOL_WATCH_VARIABLE, "31", 1.0, STABLE, WATCH, "from 1 to 30"},
        {POOL_WATCH_VARIABLE, "99999999999999999999", 1.0, STABLE, WATCH, "is not a number"},
    };
    for (const environment_case &c : cases) {
        const std::string name = std::string(c.variable) + "=" + (c.value ? c.value : "(unset)");
        // A leftover would spoil later rows: "inf" from the last scale row would still warn in the
        // row for 120 seconds, which expects no output.
        for (const char *v : {PAUSE_SCALE_VARIABLE, POOL_STABLE_VARIABLE, POOL_WATCH_VARIABLE})
            unsetenv(v);
        // Null leaves the variable unset and "" sets it to nothing, two different states that both
        // give the defaults.
        if (c.value)
            setenv(c.variable, c.value, 1);
        testing::internal::CaptureStdout();
        const test_timing t = read_test_timing();
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_DOUBLE_EQ(t.pause_scale, c.pause_scale) << name;
        EXPECT_EQ(t.pool_stable_seconds, c.stable_seconds) << name;
        EXPECT_EQ(t.pool_watch_seconds, c.watch_seconds) << name;
        // Each string contains the empty one, so HasSubstr("") would accept any output; silence
        // needs an exact comparison.
        if (*c.said)
            EXPECT_THAT(said, HasSubstr(c.said)) << name;
        else
            EXPECT_EQ(said, "") << name;
    }
    for (const char *v : {PAUSE_SCALE_VARIABLE, POOL_STABLE_VARIABLE, POOL_WATCH_VARIABLE})
        unsetenv(v);
}

TEST(TestTiming, ScalingAPause)
{
    using namespace std::chrono_literals;
    // The length is multiplied and then raised to the floor, if there is one: 2 s x 0.1 is 200 ms,
    // which the 500 ms floor lifts to 500 ms. 64 us x 0.001 is 0.064 us and gives 1 us.
    const struct {
        fixed_pause pause;
        double scale;
        std::chrono::microseconds length;
    } cases[] = {
        {{1s, SCALES}, 1.0, 1s},        {{1s, SCALES}, 0.1, 100ms},
        {{10ms, SCALES}, 0.1, 1ms},     {{64us, SCALES}, 0.5, 32us},
        {{64us, SCALES}, 0.001, 1us},                                      // never down to nothing
        {{200ms, SCALES}, 0.25, 50ms},  {{2s, SCALES, 500ms}, 0.1, 500ms}, // not below its floor
        {{2s, SCALES, 500ms}, 0.5, 1s}, {{2s, SCALES, 500ms}, 1.0, 2s},
        {{2s, KEPT}, 0.1, 2s},          {{64us, KEPT}, 0.001, 64us},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pause_length(c.pause, c.scale), c.length)
            << c.pause.length.count() << " us x " << c.scale;
}

// This test program runs with none of the variables set: every pause of the
// tables keeps its length, scaling or not.
TEST(TestTiming, UnsetKeepsEveryPause)
{
    // The checks below mean nothing if the scale is set, so the test stops here in that case.
    ASSERT_EQ(std::getenv(PAUSE_SCALE_VARIABLE), nullptr);
    EXPECT_EQ(test_timing_settings().pause_scale, 1.0);
    EXPECT_EQ(test_timing_settings().pool_stable_seconds, 120);
    EXPECT_EQ(test_timing_settings().pool_watch_seconds, 30);
    using namespace std::chrono_literals;
    for (const fixed_pause &p :
         {fixed_pause{1s, SCALES}, fixed_pause{64us, KEPT}, fixed_pause{2s, SCALES, 500ms}}) {
        EXPECT_EQ(pause_length(p), p.length);
        // The millisecond form rounds up: 64 us becomes 1 ms, where rounding down would give no
        // pause.
        EXPECT_EQ(pause_length_ms(p),
                  std::chrono::ceil<std::chrono::milliseconds>(p.length).count());
    }
}

} // namespace
