// The fan regulation: the board's fans share one duty, so it follows the
// hottest chain. Each chain's moderator only notes that its readings
// changed; once the temperature round has read every chain, the duty moves
// by half the distance of the hottest chain's average from 60 degrees.
// While the protection holds a chain or every fan is slow, the duty is full.
#include <algorithm>
#include <vector>

#include "backend/runtime.h"
#include "core/log.h"
#include "hal/fan.h"
#include "monitor/monitor_state.h"

namespace
{

constexpr int TARGET_DEGREES = 60;
constexpr int DUTY_MIN = 20;
constexpr int DUTY_MAX = 100;

void set_duty(int id, int duty)
{
    if (pwm_set(id, duty) == 0)
        monitor_fan_duty = duty;
    applog(LOG_LEVEL_DEBUG, "fan pwm set to %% %d", duty);
}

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
    monitor_state().duty_due = true;
}

void fan_duty_round()
{
    monitor_tables &tables = monitor_state();
    const bool full = protect_full_fans();
    if (!full && !tables.duty_due)
        return;
    tables.duty_due = false;
    const int id = pwm_init(0, 1);
    int current = 0;
    if (id < 0 || pwm_get(id, &current) != 0)
        return;
    if (full) {
        if (current != DUTY_MAX)
            set_duty(id, DUTY_MAX);
        return;
    }
    // Only chips whose sensors answered count: a missing reading is no
    // temperature, and taking it as 0 degrees would slow the fans down
    // exactly when a sensor fails.
    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    std::vector<monitor_status> chains(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        read_status_from_monitor(&chains[static_cast<size_t>(i)], table[i]);
    double average = 0;
    if (!hottest_average(chains, &average))
        return;
    set_duty(id, fan_duty_for(average, current));
}
