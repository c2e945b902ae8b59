// The health monitor's fixed pauses, poll limits, task periods and
// protection windows in one table, each with why it is that long. Nothing
// here shortens itself for tests: the test-only settings (environment
// variables read once at start) are applied where the values are used.
#pragma once

#include <chrono>

namespace monitor_timing
{

using std::chrono::milliseconds;
using std::chrono::seconds;

// Task periods (ms).
// Chip temperatures: a round reads two sensor positions of every chip
// (four 200 ms settles), so once a second is as often as a chain allows.
inline constexpr int TEMPERATURE_TASK_MS = 1000;
// Hash rate: one sample per period; shorter samples of a few nonces are noise.
inline constexpr int HASHRATE_TASK_MS = 5000;
// Chip states: a healthy chip finds several nonces in two minutes even at
// low difficulty, so a zero count over this period means a silent chip.
inline constexpr int CHIP_STATUS_TASK_MS = 120000;
// Heartbeat: a check of the heartbeat bit, cheap; ten seconds is the
// operator's expected reaction time.
inline constexpr int HEARTBEAT_TASK_MS = 10000;
// Fans: the tachometer shows one fan per read and spin-up takes ~2 s, so a
// faster read would only see the rotor still changing.
inline constexpr int FAN_TASK_MS = 2000;
// Nonce detail: a log report for the operator; every 30 s keeps the log short.
inline constexpr int NONCE_DETAIL_TASK_MS = 30000;

// Sensor bridge.
// The sensor needs this long between a register selection and the read.
inline constexpr milliseconds SENSOR_SETTLE{200};
// Replies of every chip to one bridge read; far above a chain's round trip
// at the slowest link speed, short enough that a dead chain does not stall
// the other tasks for long.
inline constexpr milliseconds SENSOR_READ_TIMEOUT{2000};

// Start: the monitor waits for every chain to mine, checking once a second
// (chip set-up takes seconds, so a faster poll gains nothing).
inline constexpr seconds MINING_POLL{1};

// Protection.
// Recovery: every chip below the limit minus the margin, fans turning, for
// this long, so a chain does not bounce on a reading at the edge.
inline constexpr seconds PROTECT_COOL_WINDOW{60};
// Sensors: every sensor of a mining chain unreadable this long means nothing
// watches that chain any more; shorter gaps are bus hiccups.
inline constexpr seconds PROTECT_BLIND_WINDOW{60};
// Trip counter: more than PROTECT_TRIPS_MAX trips within sixty windows (an
// hour at the default) mean the cause is not passing; the chain stays off.
inline constexpr int PROTECT_HOUR_WINDOWS = 60;

} // namespace monitor_timing
