// Reads the test-timing settings from the environment and scales pauses by
// them. The defaults are the production timings; these settings exist so
// that tests on the emulated board need not wait them out.
#include "core/test_timing.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/log.h"

// Turns environment text into timing settings and applies them to pauses. The parsers accept a
// value only if the whole text is a number in range; read_test_timing starts from the defaults and
// replaces those that parse. test_timing_settings caches that result for the process, and the
// pause functions without a scale argument take their factor from it, so changing the environment
// later has no effect on them.
std::optional<double> parse_pause_scale(const char *text)
{
    if (!text || !*text)
        return std::nullopt;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old error would otherwise
    // refuse a good value.
    errno = 0;
    const double value = std::strtod(text, &end);
    // NaN fails both range comparisons, so only the isfinite test keeps it out. The end checks
    // refuse text without a number and trailing characters, as in "0.5x".
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 ||
        value > 1)
        return std::nullopt;
    return value;
}

std::optional<int> parse_whole_up_to(const char *text, int max)
{
    if (!text || !*text)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > max)
        return std::nullopt;
    return static_cast<int>(value);
}

namespace
{

// The value on entry is both the default and the upper limit: with 120, "30" is taken, while
// "121", "0" and "30s" warn and leave 120.
void read_seconds(const char *variable, int *seconds)
{
    const int fallback = *seconds;
    const char *text = std::getenv(variable);
    if (!text || !*text)
        return;
    if (const auto value = parse_whole_up_to(text, fallback)) {
        *seconds = *value;
        if (*seconds != fallback)
            applog(LOG_LEVEL_NOTICE, "%s=%d: %d s instead of %d s (a test setting)", variable,
                   *seconds, *seconds, fallback);
        return;
    }
    applog(LOG_LEVEL_WARNING, "%s='%s' is not a number of seconds from 1 to %d; using %d s",
           variable, text, fallback, fallback);
}

} // namespace

test_timing read_test_timing()
{
    test_timing t;
    t.pool_stable_seconds = POOL_STABLE_SECONDS;
    t.pool_watch_seconds = WATCHPOOL_ROUND_SECONDS;
    if (const char *text = std::getenv(PAUSE_SCALE_VARIABLE); text && *text) {
        if (const auto value = parse_pause_scale(text)) {
            t.pause_scale = *value;
            if (t.pause_scale != 1.0)
                applog(LOG_LEVEL_NOTICE,
                       "%s=%g: fixed hardware pauses are %g times their length (a test setting)",
                       PAUSE_SCALE_VARIABLE, t.pause_scale, t.pause_scale);
        } else {
            applog(LOG_LEVEL_WARNING,
                   "%s='%s' is not a factor above 0 and at most 1; pauses keep their length",
                   PAUSE_SCALE_VARIABLE, text);
        }
    }
    read_seconds(POOL_STABLE_VARIABLE, &t.pool_stable_seconds);
    read_seconds(POOL_WATCH_VARIABLE, &t.pool_watch_seconds);
    return t;
}

const test_timing &test_timing_settings()
{
    // Initialization of a local static runs once even if several threads arrive together; the
    // others wait for it.
    static const test_timing settings = read_test_timing();
    return settings;
}

std::chrono::microseconds scale_pause(std::chrono::microseconds pause, double scale)
{
    // Returns the exact count without a trip through double, and lets a zero pause stay zero at
    // full scale.
    if (scale == 1.0)
        return pause;
    // Rounds to the nearest microsecond, then lifts 0 to 1: 3 µs at 0.1 is 0.3, rounds to 0 and
    // becomes 1 µs.
    const auto scaled =
        static_cast<int64_t>(std::llround(static_cast<double>(pause.count()) * scale));
    return std::chrono::microseconds(scaled > 0 ? scaled : 1);
}

std::chrono::microseconds scaled_pause(std::chrono::microseconds pause)
{
    return scale_pause(pause, test_timing_settings().pause_scale);
}

std::chrono::microseconds pause_length(const fixed_pause &pause, double scale)
{
    // The floor applies after scaling: 100 ms at 0.01 with a 5 ms floor gives 5 ms, not 1 ms. An
    // entry that does not scale ignores its floor.
    return pause.scales ? std::max(scale_pause(pause.length, scale), pause.floor) : pause.length;
}

std::chrono::microseconds pause_length(const fixed_pause &pause)
{
    return pause_length(pause, test_timing_settings().pause_scale);
}

int64_t pause_length_ms(const fixed_pause &pause)
{
    // Rounding up keeps a short wait from becoming a zero time-out: 1 µs gives 1 ms, and 1500 µs
    // gives 2 ms.
    return std::chrono::ceil<std::chrono::milliseconds>(pause_length(pause)).count();
}

void sleep_pause(const fixed_pause &pause)
{
    std::this_thread::sleep_for(pause_length(pause));
}
