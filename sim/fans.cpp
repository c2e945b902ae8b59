// The fans: the PWM register (duty in bits 31..16, 100 - duty in 15..0)
// sets the speed each fan runs up to, with a spin-up lag; the two power
// switches (GPIO value files) must be on; the tachometer register shows
// one fan per read, its index in bits 10..8 and its speed / 120 in 7..0.
#include <algorithm>
#include <cmath>
#include <memory>

#include "sim/board.h"
#include "sim/hw.h"

namespace
{

// Word offsets of the tachometer and PWM registers (the same in both
// families' maps).
constexpr uint32_t WORD_FAN_TACH = 1;
constexpr uint32_t WORD_PWM = 33;
constexpr uint32_t PWM_AT_POWER_UP = 50u << 16 | 50u; // half speed
constexpr int FAN_POWER_GPIO[SIM_HW_FANS] = {954, 955};
constexpr double TACH_UNIT = 120;
// With no fan to show the multiplexer rests on an input with nothing wired.
constexpr uint32_t TACH_IDLE = 7u << 8;
constexpr double SPIN_TAU_S = 2.0;
constexpr sim_ns STEP_NS = 50000000;          // 50 ms
constexpr sim_ns POWER_CHECK_NS = 500000000; // the switch files are read twice a second

uint32_t tach_read(sim_board &board, uint32_t, int)
{
    sim_hw &hw = *board.hw;
    for (int k = 0; k < SIM_HW_FANS; ++k) {
        const int fan = (hw.tach_next + k) % SIM_HW_FANS;
        if (hw.fans[static_cast<size_t>(fan)].state == fan_state::notach)
            continue;
        hw.tach_next = (fan + 1) % SIM_HW_FANS;
        const double units = std::round(hw.fans[static_cast<size_t>(fan)].rpm / TACH_UNIT);
        return static_cast<uint32_t>(fan) << 8 | static_cast<uint32_t>(std::clamp(units, 0.0, 255.0));
    }
    return TACH_IDLE;
}

void tach_write(sim_board &, uint32_t, int, uint32_t) {}

uint32_t pwm_read(sim_board &board, uint32_t, int)
{
    return board.hw->pwm;
}

void pwm_write(sim_board &board, uint32_t, int, uint32_t value)
{
    board.hw->pwm = value;
}

bool power_on(sim_hw &hw, sim_ns now)
{
    if (hw.gpio_root.empty())
        return true;
    if (hw.power_checked < 0 || now - hw.power_checked >= POWER_CHECK_NS) {
        hw.power_checked = now;
        hw.fan_power = gpio_value(hw, FAN_POWER_GPIO[0]) == "1" &&
                       gpio_value(hw, FAN_POWER_GPIO[1]) == "1";
    }
    return hw.fan_power;
}

void fans_advance(sim_hw &hw, sim_ns now)
{
    const bool powered = power_on(hw, now);
    const double dt = static_cast<double>(now - hw.fans_at) / 1e9;
    hw.fans_at = now;
    const double target = powered ? SIM_FAN_FULL_RPM * fans_duty(hw) / 100.0 : 0;
    const double keep = std::exp(-dt / (SPIN_TAU_S * hw.lag_scale));
    for (sim_fan &fan : hw.fans) {
        const double goal = fan.state == fan_state::stopped ? 0 : target;
        fan.rpm = goal + (fan.rpm - goal) * keep;
    }
}

} // namespace

int fans_duty(const sim_hw &hw)
{
    return static_cast<int>(std::min<uint32_t>(hw.pwm >> 16, 100));
}

void hw_install(sim_board &board)
{
    board.hw = std::make_shared<sim_hw>();
    sim_hw &hw = *board.hw;
    hw.pwm = PWM_AT_POWER_UP;
    hw.lag_scale = board.opt.lag_scale;
    if (!board.opt.dir.empty()) {
        hw.gpio_root = board.opt.dir + "/gpio";
        hw.lcd_path = board.opt.dir + "/lcd";
    }
    board.handlers[WORD_FAN_TACH] = {tach_read, tach_write, 0};
    board.handlers[WORD_PWM] = {pwm_read, pwm_write, 0};
}

void hw_advance(sim_board &board, sim_ns now)
{
    if (!board.hw || now - board.hw->fans_at < STEP_NS)
        return;
    fans_advance(*board.hw, now);
    thermal_advance(board, now);
}
