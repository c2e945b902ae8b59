// The board's cooling and front panel as the emulator models them: the fans
// (tachometer register, PWM register, power switches), the thermal model
// that makes every chip's sensor readings follow its work, the ambient
// temperature and the fans, the GPIO value files (LEDs, keys, fan power)
// and the LCD device file. State lives in sim_board::hw, under the board
// lock like everything else.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "sim/chip.h"

struct sim_board;

inline constexpr int SIM_HW_FANS = 2;
inline constexpr double SIM_FAN_FULL_RPM = 6000;
inline constexpr uint32_t SIM_LCD_BYTES = 64;

enum class fan_state { ok, stopped, notach };

struct sim_fan {
    fan_state state = fan_state::ok;
    double rpm = 0;
};

struct sim_hw {
    std::array<sim_fan, SIM_HW_FANS> fans;
    uint32_t pwm = 0;       // the PWM register as written
    int tach_next = 0;      // the fan the tachometer shows next
    bool fan_power = false; // both power switches on
    sim_ns power_checked = -1;
    sim_ns fans_at = 0;     // fan speeds are up to this time
    double ambient = 25.0;  // degrees
    sim_ns thermal_at = 0;  // temperatures are up to this time
    double lag_scale = 1.0; // --lag-scale: factor on the thermal and fan lags
    // Chips whose temperatures the control socket fixed.
    std::set<const sim_chip *> pinned;
    std::string gpio_root; // empty: no GPIO files (fans count as powered)
    std::string lcd_path;
};

// Creates the state and installs the tachometer and PWM registers.
void hw_install(sim_board &board);
// Moves fans and temperatures up to now (cheap when called often).
void hw_advance(sim_board &board, sim_ns now);

// Fans: the PWM duty (0..100) and the fan speeds.
int fans_duty(const sim_hw &hw);
// Thermal model: the equilibrium die temperature of a chip in its present
// state, for the control socket and the tests.
double thermal_target(const sim_board &board, const sim_chain &chain, const sim_chip &chip);
void thermal_advance(sim_board &board, sim_ns now);

// GPIO files: a GPIO's value ("" when it has no file) and a key input.
std::string gpio_value(const sim_hw &hw, int gpio);
bool gpio_set_input(const sim_hw &hw, int gpio, int value);

// The LCD file: created with a blank screen; the screen the daemon wrote
// last (the last whole 64 bytes of the file).
bool lcd_create(const sim_hw &hw, std::string *error);
std::string lcd_screen(const sim_hw &hw);
