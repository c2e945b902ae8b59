// The fan regulation: on a change of the chip temperatures, the duty moves
// by half the distance of the chain's average temperature from 60 degrees.
#include <algorithm>

#include "backend/runtime.h"
#include "core/log.h"
#include "hal/fan.h"
#include "monitor/monitor_state.h"

namespace
{

constexpr int TARGET_DEGREES = 60;
constexpr int DUTY_MIN = 20;
constexpr int DUTY_MAX = 100;

} // namespace

std::atomic<int> monitor_fan_duty{-1};

int fan_duty_for(double average, int current)
{
    const int step = (static_cast<int>(average) - TARGET_DEGREES) / 2;
    return std::clamp(current + step, DUTY_MIN, DUTY_MAX);
}

void fan_speed_moderator(backend_runtime *rt)
{
    monitor_flag *flag = get_flag_from_monitor(rt);
    if (!flag || !(flag->temperature.event & EVENT_TEMP_CHANGED))
        return;
    flag->temperature.ack |= EVENT_TEMP_CHANGED;

    // Only chips whose sensors answered count: a missing reading is no
    // temperature, and taking it as 0 degrees would slow the fans down
    // exactly when a sensor fails.
    monitor_status st;
    read_status_from_monitor(&st, rt);
    const auto answered = monitor_temp_answered(rt->device_id);
    double sum = 0;
    int n = 0;
    for (int i = 0; i < st.temp_count && i < MONITOR_MAX_CHIPS; ++i) {
        if (!answered[static_cast<size_t>(i)])
            continue;
        sum += (st.temp_local[static_cast<size_t>(i)] + st.temp_remote[static_cast<size_t>(i)]) / 2;
        ++n;
    }
    if (n == 0)
        return;
    const int id = pwm_init(0, 1);
    int current = 0;
    if (id < 0 || pwm_get(id, &current) != 0)
        return;
    const int duty = fan_duty_for(sum / n, current);
    if (pwm_set(id, duty) == 0)
        monitor_fan_duty = duty;
    applog(LOG_LEVEL_DEBUG, "fan pwm set to %% %d", duty);
}
