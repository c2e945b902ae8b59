// Settings that shorten the daemon's fixed timings for tests: the factor on
// the hardware pauses, the fail-back window and the pool watcher's period.
// Each is read from the environment once, the first time it is asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

inline constexpr const char *PAUSE_SCALE_VARIABLE = "TALVERN_PAUSE_SCALE";
// How long a better pool must have been up before the watcher returns to it,
// and how often the watcher looks: the defaults, which tests shorten through
// the two variables below.
inline constexpr int POOL_STABLE_SECONDS = 120;
inline constexpr int WATCHPOOL_ROUND_SECONDS = 30;

inline constexpr const char *POOL_STABLE_VARIABLE = "TALVERN_POOL_STABLE_SECONDS";
inline constexpr const char *POOL_WATCH_VARIABLE = "TALVERN_POOL_WATCH_SECONDS";

struct test_timing {
    double pause_scale = 1.0;    // factor on the fixed hardware pauses, in (0, 1]
    int pool_stable_seconds = 0; // the fail-back window
    int pool_watch_seconds = 0;  // the pool watcher's period
};

// The values in the environment now: an unset or empty variable keeps the
// default, a value out of range is ignored with a warning naming it, and
// each value that is not the default is logged on one line. The daemon and
// the upgrade tool read them once, through the accessors below.
test_timing read_test_timing();

// Parsing of one value (nullopt: refused). A factor is in (0, 1]; a length
// (seconds, milliseconds) is a whole number from 1 to `max`: these settings
// only shorten.
std::optional<double> parse_pause_scale(const char *text);
std::optional<int> parse_whole_up_to(const char *text, int max);

// Read on the first call (start-up asks before any thread starts, so the
// lines are logged there), the same value afterwards.
const test_timing &test_timing_settings();

// A pause multiplied by a factor; never shorter than 1 µs, so a pause
// stays a pause.
std::chrono::microseconds scale_pause(std::chrono::microseconds pause, double scale);
// A fixed hardware pause multiplied by TALVERN_PAUSE_SCALE.
std::chrono::microseconds scaled_pause(std::chrono::microseconds pause);

// One entry of a layer's timing table: a fixed pause or wait and whether
// TALVERN_PAUSE_SCALE shortens it. Idle waits scale; a wait that ends on an
// event the hardware (or the emulator, with its timing on) needs real time
// for, or a poll period that only sets how often something is looked at,
// does not. A wait that also covers something else's own period (a reply
// the receive thread reads only after its back-off) scales down to a floor.
struct fixed_pause {
    std::chrono::microseconds length;
    bool scales;
    std::chrono::microseconds floor{0}; // the shortest a scaled wait becomes
};

inline constexpr bool SCALES = true;
inline constexpr bool KEPT = false;

// The length to wait now: scaled, not below its floor, when the entry
// scales (in milliseconds
// rounded up, for the waits that take a time-out in milliseconds).
std::chrono::microseconds pause_length(const fixed_pause &pause);
std::chrono::microseconds pause_length(const fixed_pause &pause, double scale);
int64_t pause_length_ms(const fixed_pause &pause);
// Sleeps the calling thread for pause_length(pause).
void sleep_pause(const fixed_pause &pause);
