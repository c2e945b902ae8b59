// The protection rules: readings and the time in, a decision out. They keep
// their memory in the guards of protect.h and touch nothing else, so the
// tests drive them round by round with a made-up clock.
#include <algorithm>
#include <cmath>
#include <limits>

#include "monitor/monitor_state.h"
#include "monitor/protect.h"

namespace
{

// The highest reading among the chips that answered; the count of those.
int hottest_answered(std::span<const chip_reading> chips, float *hottest)
{
    int answered = 0;
    // Minus infinity stays in place when no chip answered, so callers check the returned count
    // before they use the reading.
    float high = -std::numeric_limits<float>::infinity();
    for (const chip_reading &c : chips) {
        if (!c.answered)
            continue;
        ++answered;
        high = std::max({high, c.local, c.remote});
    }
    *hottest = high;
    return answered;
}

// Updates the blind timer first, then names one cause in a fixed order: heat, then fans, then
// silent sensors. It relies on the caller having already counted this round in hot_rounds.
trip_cause cause_while_mining(chain_guard &g, int answered, size_t chips, bool fans_stopped,
                              protect_clock::time_point now, const protect_limits &limits)
{
    const bool temp_on = limits.temp_limit > 0;
    // One answering chip is enough to end a blind spell, and a chain without chips or a limit of 0
    // never starts one.
    if (answered > 0 || chips == 0 || !temp_on) {
        g.blind = false;
    } else if (!g.blind) {
        // The start time is taken only on the first silent round, so later rounds measure the
        // whole gap. With a 60 s window, silence first seen at second 10 trips on the first round
        // at or after second 70.
        g.blind = true;
        g.blind_since = now;
    }
    if (temp_on && g.hot_rounds >= PROTECT_HOT_ROUNDS)
        return trip_cause::too_hot;
    if (fans_stopped)
        return trip_cause::fans_stopped;
    if (g.blind && now - g.blind_since >= limits.blind_window)
        return trip_cause::sensors_unreadable;
    return trip_cause::none;
}

guard_action trip(chain_guard &g, trip_cause cause, float hottest, protect_clock::time_point now,
                  const protect_limits &limits)
{
    g.stopped = true;
    g.cause = cause;
    g.hottest = hottest;
    g.cool = false;
    g.blind = false;
    // This trip is added before the old ones are dropped, so the size below includes it. With
    // trips_max at 3, the fourth trip within the window makes the size 4 and locks the chain out.
    g.trips.push_back(now);
    while (!g.trips.empty() && now - g.trips.front() > limits.trip_window)
        g.trips.pop_front();
    if (static_cast<int>(g.trips.size()) > limits.trips_max) {
        g.locked_out = true;
        return guard_action::lock_out;
    }
    return guard_action::trip;
}

} // namespace

guard_step guard_temperature_round(chain_guard &g, std::span<const chip_reading> chips,
                                   bool fans_stopped, bool fans_turning,
                                   protect_clock::time_point now, const protect_limits &limits)
{
    guard_step step;
    // Nothing in this function clears locked_out, so such a guard takes no further action,
    // whatever the readings.
    if (g.locked_out)
        return step;
    const bool temp_on = limits.temp_limit > 0;
    float hottest = 0;
    const int answered = hottest_answered(chips, &hottest);
    // One cooler round, or one with no answer, starts the count again. With a limit of 100, rounds
    // of 101, 99, 100 and 102 trip on the fourth.
    if (temp_on && answered > 0 && hottest >= static_cast<float>(limits.temp_limit))
        ++g.hot_rounds;
    else
        g.hot_rounds = 0;
    // Equality makes this true only on the round that reaches the count; it can fire again only
    // after hot_rounds has dropped to 0. It is also evaluated for a stopped chain.
    step.too_hot_event = g.hot_rounds == PROTECT_HOT_ROUNDS;

    if (!g.stopped) {
        const trip_cause cause =
            cause_while_mining(g, answered, chips.size(), fans_stopped, now, limits);
        // Without an answer hottest is minus infinity, so 0 is stored instead.
        if (cause != trip_cause::none)
            step.action = trip(g, cause, answered > 0 ? hottest : 0, now, limits);
        return step;
    }

    // Held: it comes back after a whole window of cool chips and turning fans.
    const bool cool_now =
        fans_turning && !fans_stopped &&
        (!temp_on ||
         (answered > 0 && hottest < static_cast<float>(limits.temp_limit - limits.margin)));
    // With a limit of 100 and a margin of 15, 84 is cool and 85 is not. One round that is not cool
    // discards the time gathered so far. A silent chain does not count as cool unless the limit is
    // 0, where the fans alone decide.
    if (!cool_now) {
        g.cool = false;
        return step;
    }
    if (!g.cool) {
        g.cool = true;
        g.cool_since = now;
    }
    if (now - g.cool_since >= limits.cool_window) {
        // The trips queue is kept on recovery, so a chain that keeps coming back and tripping
        // still reaches the lock-out.
        g.stopped = false;
        g.cause = trip_cause::none;
        g.cool = false;
        step.action = guard_action::recover;
    }
    return step;
}

bool guard_fan_round(fan_guard &g, std::span<const int> speeds, int duty,
                     const protect_limits &limits)
{
    const size_t n = std::min(speeds.size(), g.slow_rounds.size());
    bool became_slow = false;
    // Without speeds or without a floor this starts false, so a missing fan reading cannot stop
    // the chains.
    bool all_slow = n > 0 && limits.fan_floor > 0;
    bool turning = true;
    // Runs over every slot rather than only the n that were read, so the count of a fan missing
    // from this round goes back to 0.
    for (size_t i = 0; i < g.slow_rounds.size(); ++i) {
        const bool below = i < n && limits.fan_floor > 0 && speeds[i] < limits.fan_floor;
        // A fan the PWM does not drive is allowed to stand still.
        if (below && duty > 0) {
            // Equality reports a fan once: its second slow round returns true, while the third
            // only raises the count.
            if (++g.slow_rounds[i] == PROTECT_SLOW_ROUNDS)
                became_slow = true;
        } else {
            g.slow_rounds[i] = 0;
        }
        if (i < n && g.slow_rounds[i] < PROTECT_SLOW_ROUNDS)
            all_slow = false;
        // Judged on this round alone and regardless of duty, so a fan standing still at duty 0 is
        // not slow but still holds back a recovery.
        if (below)
            turning = false;
    }
    g.all_slow = all_slow;
    g.turning = turning;
    return became_slow;
}

bool chain_average(const monitor_status &st, double *average)
{
    double sum = 0;
    int n = 0;
    for (int i = 0; i < st.temp_count && i < MONITOR_MAX_CHIPS; ++i) {
        const auto k = static_cast<size_t>(i);
        if (!st.temp_answered[k])
            continue;
        sum += (st.temp_local[k] + st.temp_remote[k]) / 2;
        ++n;
    }
    if (n == 0)
        return false;
    *average = sum / n;
    return true;
}

bool hottest_average(std::span<const monitor_status> chains, double *average)
{
    bool found = false;
    for (const monitor_status &st : chains) {
        double a = 0;
        if (!chain_average(st, &a))
            continue;
        // Testing found first means *average is not read before it has been written, so the caller
        // need not initialise it.
        if (!found || a > *average)
            *average = a;
        found = true;
    }
    return found;
}

std::string guard_text(const chain_guard &g, const protect_limits &limits)
{
    // Tested before stopped, because a lock-out sets both flags and would otherwise show only the
    // last cause.
    if (g.locked_out)
        return monitor_text("off until restart: stopped %d times within %lld minutes",
                           static_cast<int>(g.trips.size()),
                           static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(
                                                      limits.trip_window)
                                                      .count()));
    if (!g.stopped)
        return "";
    switch (g.cause) {
    case trip_cause::too_hot:
        return monitor_text("stopped: too hot (%.1f C, limit %d C)", g.hottest, limits.temp_limit);
    case trip_cause::fans_stopped:
        return monitor_text("stopped: fans below %d rpm", limits.fan_floor);
    case trip_cause::sensors_unreadable:
        return "stopped: no temperature sensor answers";
    case trip_cause::none:
        break;
    }
    return "stopped";
}
