// The machine protects itself. Design: the temperature and fan rounds of
// the monitor feed two small guards; the rules below are pure (readings and
// the time in, a decision out) so that the tests can drive them round by
// round, and protect.cpp acts on their decisions on the timer thread:
//  - too hot: a chip's reading (either sensor position) at or above the
//    limit on two consecutive rounds;
//  - fans: a fan the PWM drives reading below the floor on two consecutive
//    fan rounds is slow; every fan slow stops every chain;
//  - blind: no sensor of a mining chain answered for a whole window;
//  - a stopped chain comes back when every chip that answers has been below
//    the limit minus the margin, with the fans turning, for a whole window;
//  - more than PROTECT_TRIPS_MAX trips within the hour: off until restart.
// A stopped chain is stopped with its runtime's own stop_mining (the chips
// are reset: their work is dropped and they idle; no work is sent while it
// does not mine) and brought back with start_mining, the way start-up
// brings a chain up. Every algorithm has both, while the close-cores step
// is missing on one of them, and a reset chip stops hashing at once rather
// than after the work it holds.
// Threads: the guards belong to the timer thread (tests drive the rules on
// their own thread with no timer running).
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <span>
#include <string>

#include "monitor/monitor_status.h"

struct backend_runtime;

using protect_clock = std::chrono::steady_clock;

inline constexpr int PROTECT_TRIPS_MAX = 3;    // trips allowed within the hour
inline constexpr int PROTECT_MARGIN = 15;      // degrees below the limit to come back
inline constexpr int PROTECT_HOT_ROUNDS = 2;   // rounds at the limit before a trip
inline constexpr int PROTECT_SLOW_ROUNDS = 2;  // fan rounds below the floor

struct protect_limits {
    int temp_limit = 100; // degrees; 0: no temperature or sensor protection
    int margin = PROTECT_MARGIN;
    int fan_floor = 300; // rpm; 0: no fan check
    protect_clock::duration cool_window = std::chrono::seconds(60);
    protect_clock::duration blind_window = std::chrono::seconds(60);
    protect_clock::duration trip_window = std::chrono::hours(1);
    int trips_max = PROTECT_TRIPS_MAX;
};

enum class trip_cause { none, too_hot, fans_stopped, sensors_unreadable };

// One chip's readings of a round.
struct chip_reading {
    float local = 0;
    float remote = 0;
    bool answered = false;
};

// One chain's guard.
struct chain_guard {
    int hot_rounds = 0;
    bool blind = false;
    protect_clock::time_point blind_since{};
    bool stopped = false;
    trip_cause cause = trip_cause::none;
    float hottest = 0; // the reading that tripped it
    bool cool = false;
    protect_clock::time_point cool_since{};
    std::deque<protect_clock::time_point> trips; // within the trip window
    bool locked_out = false;                     // off until restart
};

// What a round asks for.
enum class guard_action { none, trip, recover, lock_out };

struct guard_step {
    bool too_hot_event = false; // raise the too-hot bit (once per crossing)
    guard_action action = guard_action::none;
};

// One temperature round of a chain that mines or that the guard stopped.
// fans_stopped: every fan is slow; fans_turning: no fan reads below the floor.
guard_step guard_temperature_round(chain_guard &g, std::span<const chip_reading> chips,
                                   bool fans_stopped, bool fans_turning,
                                   protect_clock::time_point now, const protect_limits &limits);

// The fans' guard.
struct fan_guard {
    std::array<int, MONITOR_MAX_FANS> slow_rounds{};
    bool all_slow = false;
    bool turning = true;
};

// One fan round: speeds as read, the current duty. True when a fan has just
// become slow (raise the fan-slow bit once per event).
bool guard_fan_round(fan_guard &g, std::span<const int> speeds, int duty,
                     const protect_limits &limits);

// The shared duty's input: the highest chain average among the chains with
// an answered chip; false when no chain has one.
bool hottest_average(std::span<const monitor_status> chains, double *average);
// A chain's average over its answered chips of (local + remote) / 2.
bool chain_average(const monitor_status &st, double *average);

// Why a chain does not mine ("" while it mines), for the status record.
std::string guard_text(const chain_guard &g, const protect_limits &limits);

// ---- the monitor's side (timer thread) ---------------------------------
// Reads the limits and the test windows (once, at monitor start).
void protect_init();
const protect_limits &protect_current_limits();
// After a chain's temperature update: runs its guard and acts.
void protect_temperature(backend_runtime *rt);
// After the fan read: runs the fans' guard; true when a fan just went slow.
bool protect_fans(std::span<const int> speeds);
// While any chain is held or every fan is slow the fans run at full duty.
bool protect_full_fans();
// Forgets every guard (tests).
void protect_reset_for_test();
