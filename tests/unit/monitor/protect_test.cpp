// The protection's rules round by round with a made-up clock: when a chain
// trips, when it comes back, the trip counter, blind chains, slow fans, and
// the figures the shared fan duty is computed from.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "monitor/protect.h"

namespace
{

using namespace std::chrono_literals;

// A fixed origin for the made-up clock. The guard is handed its times, so a test can cover an hour
// without waiting.
const protect_clock::time_point T0{};

// A four-chip chain: three chips at 60 degrees and chip 3 as given.
std::vector<chip_reading> chain_with(float local, float remote, bool answered = true)
{
    // Chip 3 decides the outcome only when it is above 60; a lower value leaves the hottest
    // reading of the chain at 60.
    std::vector<chip_reading> chips(4, chip_reading{60, 60, true});
    chips[3] = {local, remote, answered};
    return chips;
}

// What chip 3 reports in one round, passed on to chain_with.
struct round_in {
    float local;
    float remote;
    bool answered;
};

// A limit, the rounds played against it one second apart, and the zero-based round that must trip.
struct trip_case {
    const char *name;
    int limit;
    std::vector<round_in> rounds;
    int trip_round; // -1: none
};

} // namespace

// The limit itself counts as too hot, while 99.9 does not. Readings of 100, 99, 100, 99 do not
// trip, since the cooler round between them starts the count again. Either sensor position is
// enough, and a limit of 0 switches the check off.
TEST(ProtectRules, TooHotTripsOnTheSecondConsecutiveRoundAtTheLimit)
{
    const trip_case cases[] = {
        {"below the limit", 100, {{99.9f, 99.9f, true}, {99.9f, 99.9f, true}, {99, 99, true}}, -1},
        {"one round at a time", 100, {{100, 60, true}, {99, 60, true}, {100, 60, true}, {99, 60, true}}, -1},
        {"two rounds at the limit", 100, {{99, 60, true}, {100, 60, true}, {100, 60, true}}, 2},
        {"the die position counts", 100, {{60, 101, true}, {60, 101, true}}, 1},
        {"an unanswered chip says nothing", 100, {{120, 120, false}, {120, 120, false}}, -1},
        {"a lower limit", 80, {{81, 60, true}, {81, 60, true}}, 1},
        {"limit 0: off", 0, {{150, 150, true}, {150, 150, true}, {150, 150, true}}, -1},
    };
    for (const trip_case &c : cases) {
        protect_limits limits;
        limits.temp_limit = c.limit;
        chain_guard g;
        int tripped = -1;
        int events = 0;
        for (size_t r = 0; r < c.rounds.size(); ++r) {
            const round_in &in = c.rounds[r];
            const auto chips = chain_with(in.local, in.remote, in.answered);
            // The two flags say that not all fans are slow and that the fans are turning, so
            // temperature alone decides here.
            const guard_step step = guard_temperature_round(
                g, chips, false, true, T0 + std::chrono::seconds(r), limits);
            // The event is counted over all rounds, so a single round at the limit must not raise
            // it, and a crossing must raise it once.
            events += step.too_hot_event;
            if (step.action == guard_action::trip && tripped < 0)
                tripped = static_cast<int>(r);
        }
        EXPECT_EQ(tripped, c.trip_round) << c.name;
        EXPECT_EQ(events, c.trip_round >= 0 ? 1 : 0) << c.name << ": one event per crossing";
        if (c.trip_round >= 0) {
            EXPECT_EQ(g.cause, trip_cause::too_hot) << c.name;
            // Searching backwards from position 0 can match only at the start, so this checks the
            // beginning of the text and leaves the figures after it open.
            EXPECT_EQ(guard_text(g, limits).rfind("stopped: too hot", 0), 0u) << c.name;
        }
    }
}

namespace
{

// One round after a trip; the temperature goes to both positions of chip 3.
struct cool_round {
    std::chrono::seconds after; // since the trip
    float hottest;
    bool fans_turning;
};

struct cool_case {
    const char *name;
    std::vector<cool_round> rounds;
    int recover_round; // -1: still held
};

// Trips a guard at T0 (two rounds at 105) and returns it.
chain_guard tripped_guard(const protect_limits &limits)
{
    chain_guard g;
    const auto hot = chain_with(105, 105);
    guard_temperature_round(g, hot, false, true, T0 - 1s, limits);
    EXPECT_EQ(guard_temperature_round(g, hot, false, true, T0, limits).action, guard_action::trip);
    return g;
}

} // namespace

// The window is 60 s and starts at the first cool round, not at the trip: cool from 1 s on, the
// chain is still held at 60 s and returns at 61 s. With the default limits 84 is cool and 85 is
// not. A warm round or standing fans discard the time gathered, so cooling from 31 s ends at 91 s,
// and from 41 s at 101 s.
TEST(ProtectRules, ComesBackAfterAWholeWindowBelowTheLimitMinusTheMarginWithFansTurning)
{
    const cool_case cases[] = {
        {"cool from 1 s on", {{1s, 84, true}, {30s, 84, true}, {60s, 84, true}, {61s, 84, true}}, 3},
        {"at the margin is not below", {{1s, 85, true}, {70s, 85, true}}, -1},
        {"a warm round restarts the window",
         {{1s, 80, true}, {30s, 90, true}, {31s, 80, true}, {62s, 80, true}, {91s, 80, true}},
         4},
        {"fans standing restart the window",
         {{1s, 70, true}, {40s, 70, false}, {41s, 70, true}, {100s, 70, true}, {101s, 70, true}},
         4},
    };
    for (const cool_case &c : cases) {
        const protect_limits limits;
        chain_guard g = tripped_guard(limits);
        int recovered = -1;
        for (size_t r = 0; r < c.rounds.size(); ++r) {
            const auto chips = chain_with(c.rounds[r].hottest, c.rounds[r].hottest);
            const guard_step step = guard_temperature_round(g, chips, false, c.rounds[r].fans_turning,
                                                            T0 + c.rounds[r].after, limits);
            if (step.action == guard_action::recover && recovered < 0)
                recovered = static_cast<int>(r);
        }
        EXPECT_EQ(recovered, c.recover_round) << c.name;
        // The stopped flag and the text must agree: a chain that is back has no text, and a held
        // one gives its reason.
        EXPECT_EQ(g.stopped, c.recover_round < 0) << c.name;
        EXPECT_EQ(guard_text(g, limits).empty(), c.recover_round >= 0) << c.name;
    }
}

// The fourth trip inside an hour returns lock_out in place of trip. In the last row the first trip
// is 61 minutes old when the fourth comes, so it no longer counts and three remain.
TEST(ProtectRules, MoreThanThreeTripsWithinTheHourKeepTheChainOff)
{
    struct {
        const char *name;
        std::vector<std::chrono::minutes> trips; // times of the trips
        guard_action last;
    } cases[] = {
        {"three in an hour", {0min, 10min, 20min}, guard_action::trip},
        {"four in an hour", {0min, 10min, 20min, 50min}, guard_action::lock_out},
        {"four, the first over an hour before", {0min, 30min, 50min, 61min}, guard_action::trip},
    };
    for (const auto &c : cases) {
        const protect_limits limits;
        chain_guard g;
        guard_action last = guard_action::none;
        // Each pass must end with the chain running again, otherwise the next hot rounds would not
        // be a new trip. It trips at +1 s, starts cooling at +2 s and comes back one whole window
        // later, well before the next start ten or more minutes on.
        for (const auto t : c.trips) {
            const auto at = T0 + t;
            // Two hot rounds trip it, a cool window brings it back.
            const auto hot = chain_with(105, 105);
            guard_temperature_round(g, hot, false, true, at, limits);
            last = guard_temperature_round(g, hot, false, true, at + 1s, limits).action;
            const auto cool = chain_with(60, 60);
            guard_temperature_round(g, cool, false, true, at + 2s, limits);
            guard_temperature_round(g, cool, false, true, at + 2s + limits.cool_window, limits);
        }
        EXPECT_EQ(last, c.last) << c.name;
        if (c.last == guard_action::lock_out) {
            EXPECT_TRUE(g.locked_out) << c.name;
            // The loop gave this guard the same cool window that released the others, so the lock
            // must override recovery.
            EXPECT_TRUE(g.stopped) << c.name << ": a locked-out chain never comes back";
            EXPECT_EQ(guard_text(g, limits).rfind("off until restart", 0), 0u) << c.name;
        }
    }
}

// Two causes besides heat. Slow fans trip the chain in the first round they are reported, because
// guard_fan_round has already waited for its second low round.
TEST(ProtectRules, FansStoppedAndBlindSensorsTripToo)
{
    const protect_limits limits;
    // Every fan slow: the chain stops whatever its temperature.
    chain_guard fans;
    EXPECT_EQ(guard_temperature_round(fans, chain_with(60, 60), true, false, T0, limits).action,
              guard_action::trip);
    EXPECT_EQ(fans.cause, trip_cause::fans_stopped);
    // And stays held while the fans stand, however cool.
    EXPECT_EQ(guard_temperature_round(fans, chain_with(30, 30), false, false, T0 + 2min, limits)
                  .action,
              guard_action::none);

    // No sensor answers: a trip once a whole window has passed; a single
    // answer in between starts it again.
    std::vector<chip_reading> silent(4, chip_reading{0, 0, false});
    // The silence that began at 0 s is broken at 31 s, so a new window starts at 40 s. At 99 s it
    // is 59 s old, and at 100 s it is complete. A guard that ignored the answer would trip at 99 s
    // and return no trip in the last round.
    chain_guard blind;
    const std::pair<std::chrono::seconds, bool> rounds[] = {
        {0s, false}, {30s, false}, {31s, true}, {40s, false}, {99s, false}, {100s, false}};
    guard_action last = guard_action::none;
    int trips = 0;
    for (const auto &[t, answers] : rounds) {
        last = guard_temperature_round(blind, answers ? chain_with(60, 60) : silent, false, true,
                                       T0 + t, limits)
                   .action;
        // Counting the trips as well as keeping the last action shows that the trip came in the
        // final round and not before.
        trips += last == guard_action::trip;
    }
    EXPECT_EQ(trips, 1);
    EXPECT_EQ(last, guard_action::trip) << "40 s to 100 s is the whole window";
    EXPECT_EQ(blind.cause, trip_cause::sensors_unreadable);
}

// The event needs the same fan below the floor in two consecutive rounds with a duty above 0; 299
// is below a floor of 300. One stopped fan raises it, but all_slow needs both. The turning flag
// follows the latest round: one low fan clears it at once, and so do undriven fans. With a floor
// of 0, or with no fan read, it stays true, so these cases do not hold back a recovery.
TEST(ProtectRules, AFanIsSlowAfterTwoRoundsBelowTheFloorWhileDriven)
{
    struct {
        const char *name;
        int floor;
        int duty;
        std::vector<std::vector<int>> rounds;
        int event_round; // -1: none
        bool all_slow;
        bool turning;
    } cases[] = {
        {"turning", 300, 50, {{3000, 3000}, {3000, 3000}}, -1, false, true},
        {"one round low", 300, 50, {{0, 3000}, {3000, 3000}, {0, 3000}}, -1, false, false},
        {"one fan stopped", 300, 50, {{0, 3000}, {0, 3000}, {0, 3000}}, 1, false, false},
        {"both stopped", 300, 50, {{100, 0}, {0, 299}}, 1, true, false},
        {"not driven", 300, 0, {{0, 0}, {0, 0}}, -1, false, false},
        {"floor 0: no check", 0, 50, {{0, 0}, {0, 0}}, -1, false, true},
        {"no fan read", 300, 50, {{}, {}}, -1, false, true},
    };
    for (const auto &c : cases) {
        protect_limits limits;
        limits.fan_floor = c.floor;
        fan_guard g;
        int event = -1;
        // The rounds go on after the first event, so the flags checked below are those of the last
        // round.
        for (size_t r = 0; r < c.rounds.size(); ++r)
            if (guard_fan_round(g, c.rounds[r], c.duty, limits) && event < 0)
                event = static_cast<int>(r);
        EXPECT_EQ(event, c.event_round) << c.name;
        EXPECT_EQ(g.all_slow, c.all_slow) << c.name;
        EXPECT_EQ(g.turning, c.turning) << c.name;
    }
}

// Each chain is averaged over its answering chips, and the highest average wins. Chips at 80 and
// 90 give 85; counting the silent one at 60 would give about 76.7. A chain with no answer drops
// out even at 200 degrees, and if none is left the function returns false.
TEST(ProtectRules, TheSharedDutyFollowsTheHottestChainOfTheChipsThatAnswered)
{
    auto chain = [](std::vector<std::pair<float, bool>> chips) {
        monitor_status st;
        st.temp_count = static_cast<int>(chips.size());
        for (size_t i = 0; i < chips.size(); ++i) {
            // The two positions lie one degree either side of the given value, so their mean is
            // that value, and using one position alone would be off by a degree.
            st.temp_local[i] = chips[i].first - 1;
            st.temp_remote[i] = chips[i].first + 1;
            st.temp_answered[i] = chips[i].second;
        }
        return st;
    };
    struct {
        const char *name;
        std::vector<monitor_status> chains;
        bool found;
        double average;
    } cases[] = {
        {"the hotter of two", {chain({{60, true}, {70, true}}), chain({{110, true}, {110, true}})},
         true, 110},
        {"an unanswered chip is left out",
         {chain({{80, true}, {60, false}, {90, true}}), chain({{50, true}})}, true, 85},
        {"a chain with no answer is left out", {chain({{200, false}}), chain({{40, true}})}, true,
         40},
        {"nothing answered", {chain({{60, false}})}, false, 0},
        {"no chains", {}, false, 0},
    };
    for (const auto &c : cases) {
        double average = 0;
        EXPECT_EQ(hottest_average(c.chains, &average), c.found) << c.name;
        // Without an answering chip there is no average to rely on, so only the return value is
        // checked.
        if (c.found) {
            EXPECT_DOUBLE_EQ(average, c.average) << c.name;
        }
    }
}
