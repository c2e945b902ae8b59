// The protection's actions on the timer thread: it runs the guards of
// protect_rules.cpp after each temperature and fan round, stops and brings
// back chains, forces the fans to full duty and says why (log, the status
// record the API reports). See protect.h for the design.
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "backend/runtime.h"
#include "core/log.h"
#include "core/settings.h"
#include "hal/fan.h"
#include "monitor/monitor.h"
#include "monitor/monitor_state.h"
#include "monitor/protect.h"
#include "monitor/timings.h"

namespace
{

constexpr int FULL_DUTY = 100;
constexpr const char *WINDOW_ENV = "TALVERN_PROTECT_WINDOW_SECONDS";

// The guards and the limits; only the timer thread touches them once the
// monitor runs (tests drive them on their own thread with no timer).
struct protect_state {
    protect_limits limits;
    std::array<chain_guard, MONITOR_MAX_CHAINS> chains{};
    fan_guard fans;
};

protect_state &state()
{
    // Never destroyed: the timer thread may still use it while the process ends.
    static protect_state &s = *new protect_state;
    return s;
}

// The test-only window (seconds), or the default when unset or unusable.
std::chrono::seconds window_from_env()
{
    const auto standard = monitor_timing::PROTECT_COOL_WINDOW;
    const char *text = std::getenv(WINDOW_ENV);
    if (!text || !*text)
        return standard;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0' || errno != 0 || v < 1 || v > standard.count()) {
        applog(LOG_LEVEL_ERR, "%s='%s' is not a whole number of seconds from 1 to %lld; using %lld",
               WINDOW_ENV, text, static_cast<long long>(standard.count()),
               static_cast<long long>(standard.count()));
        return standard;
    }
    return std::chrono::seconds(v);
}

void full_fans()
{
    const int id = pwm_init(0, 1);
    int current = 0;
    if (id < 0)
        return;
    if (pwm_get(id, &current) == 0 && current == FULL_DUTY)
        monitor_fan_duty = FULL_DUTY;
    else if (pwm_set(id, FULL_DUTY) == 0)
        monitor_fan_duty = FULL_DUTY;
}

void show(backend_runtime *rt, const chain_guard &g)
{
    const std::string text = guard_text(g, state().limits);
    monitor_status_update(rt->device_id, [&](monitor_status &st) { st.guard_text = text; });
}

void stop_chain(backend_runtime *rt, const chain_guard &g, guard_action action)
{
    full_fans();
    const std::string why = guard_text(g, state().limits);
    if (action == guard_action::lock_out)
        applog(LOG_LEVEL_ERR, "chain %d %s; restart the daemon once the cause is mended",
               rt->device_id, why.c_str());
    else
        applog(LOG_LEVEL_ERR, "chain %d %s; fans at full speed", rt->device_id, why.c_str());
    // Work is held back first and a send under way is waited for, so the
    // chips' reset in stop_mining is the last thing they get: a chip given
    // work after it would mine on where no close-cores step follows.
    rt->mining.store(0, std::memory_order_release);
    { std::lock_guard<std::mutex> flush(rt->send_lock); }
    if (rt->stop_mining && rt->stop_mining(rt) != 0)
        applog(LOG_LEVEL_ERR, "chain %d did not stop mining", rt->device_id);
}

void bring_back(backend_runtime *rt)
{
    const protect_limits &l = state().limits;
    applog(LOG_LEVEL_NOTICE, "chain %d cooled below %d C for %lld s with the fans turning, mining again",
           rt->device_id, l.temp_limit - l.margin,
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::seconds>(l.cool_window).count()));
    if (!rt->start_mining || rt->start_mining(rt) != 0)
        applog(LOG_LEVEL_ERR, "chain %d could not be brought up again", rt->device_id);
}

} // namespace

void protect_init()
{
    protect_state &s = state();
    s = protect_state{};
    s.limits.temp_limit = opt_temp_limit.load();
    s.limits.fan_floor = opt_fan_floor.load();
    const std::chrono::seconds window = window_from_env();
    s.limits.cool_window = window;
    s.limits.blind_window = window;
    s.limits.trip_window = window * monitor_timing::PROTECT_HOUR_WINDOWS;
    if (window != monitor_timing::PROTECT_COOL_WINDOW)
        applog(LOG_LEVEL_NOTICE,
               "%s: protection windows shortened to %lld s, trips counted over %lld s (tests only)",
               WINDOW_ENV, static_cast<long long>(window.count()),
               static_cast<long long>(window.count() * monitor_timing::PROTECT_HOUR_WINDOWS));
    if (s.limits.temp_limit == 0)
        applog(LOG_LEVEL_WARNING, "temperature protection is off (temp-limit 0)");
    if (s.limits.fan_floor == 0)
        applog(LOG_LEVEL_WARNING, "fan check is off (fan-floor 0)");
}

const protect_limits &protect_current_limits()
{
    return state().limits;
}

void protect_temperature(backend_runtime *rt)
{
    if (!rt || rt->device_id < 0 || rt->device_id >= MONITOR_MAX_CHAINS)
        return;
    protect_state &s = state();
    chain_guard &g = s.chains[static_cast<size_t>(rt->device_id)];
    // Only chains that mine, or that the guard holds, are its business: a
    // chain still being set up has no figures yet.
    if (!g.stopped && !g.locked_out && !rt->mining.load(std::memory_order_acquire))
        return;
    const auto &readings = monitor_state().readings[static_cast<size_t>(rt->device_id)];
    const guard_step step = guard_temperature_round(g, readings, s.fans.all_slow, s.fans.turning,
                                                    protect_clock::now(), s.limits);
    if (step.too_hot_event)
        if (monitor_flag *flag = get_flag_from_monitor(rt))
            flag->temperature.event |= EVENT_TEMP_TOO_HOT;
    switch (step.action) {
    case guard_action::trip:
    case guard_action::lock_out:
        show(rt, g);
        stop_chain(rt, g, step.action);
        break;
    case guard_action::recover:
        bring_back(rt);
        show(rt, g);
        break;
    case guard_action::none:
        break;
    }
}

bool protect_fans(std::span<const int> speeds)
{
    protect_state &s = state();
    const int id = pwm_init(0, 1);
    int duty = 0;
    if (id < 0 || pwm_get(id, &duty) != 0)
        duty = FULL_DUTY; // unknown: the fans are meant to turn
    const bool was_all_slow = s.fans.all_slow;
    const bool became_slow = guard_fan_round(s.fans, speeds, duty, s.limits);
    if (s.fans.all_slow && !was_all_slow) {
        applog(LOG_LEVEL_ERR, "every fan below %d rpm; fans at full duty, every chain stops",
               s.limits.fan_floor);
        full_fans();
    }
    return became_slow;
}

bool protect_full_fans()
{
    const protect_state &s = state();
    if (s.fans.all_slow)
        return true;
    // A chain locked out for good is idle and needs no more air than the law
    // gives the others.
    for (const chain_guard &g : s.chains)
        if (g.stopped && !g.locked_out)
            return true;
    return false;
}

void protect_reset_for_test()
{
    protect_state &s = state();
    const protect_limits keep = s.limits;
    s = protect_state{};
    s.limits = keep;
}
