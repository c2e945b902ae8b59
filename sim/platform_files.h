// The files a client of the emulated board reads besides the register bus:
// the board description hal_conf.json and a sysfs-like GPIO tree.
#pragma once

#include <string>

#include "sim/sim.h"

// GPIOs of the emulated board description, and the two fan power switches.
inline constexpr int SIM_GPIO_RED = 943;
inline constexpr int SIM_GPIO_GREEN = 944;
inline constexpr int SIM_GPIO_KEY_RESET = 945;
inline constexpr int SIM_GPIO_KEY_IPREPORT = 946;
inline constexpr int SIM_GPIO_FAN_POWER[] = {954, 955};
inline constexpr int SIM_FANS = 2;
inline constexpr int SIM_FAN_MAX_SPEED = 6000;

// Writes DIR/hal_conf.json and DIR/gpio; false and *error on failure.
bool sim_write_platform_files(const sim_options &options, std::string *error);
// "export NAME=value" for TALVERN_FPGA_DEVICE, HAL_CONFIG_PATH, TALVERN_LCD_PATH and
// TALVERN_GPIO_ROOT, each value quoted for the shell when it needs it.
std::string sim_environment_lines(const std::string &dir);
