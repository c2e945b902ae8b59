// The board description "hal_conf.json": chain and fan tables, LED and key
// GPIOs. Loaded once at bring-up and read-only afterwards.
#pragma once

#include <cstdint>

inline constexpr int HAL_CONF_CHAINS = 16;
inline constexpr int HAL_CONF_FANS = 6;
inline constexpr const char *HAL_CONF_FILE = "hal_conf.json";

// 0, or -1 bad JSON, -2 bad chain array, -3 bad chain entry, -4 bad fan
// array, -5 bad fan entry, -6 .. -9 bad red, green, reset, ipreport.
int hal_load_conf(const char *path);

// Each returns -1 while no description is loaded.
int hal_led_red_addr();
int hal_led_green_addr();
int hal_key_reset_addr();
int hal_key_ipreport_addr();
// The field of the first chain entry with that id; -2 when none.
int hal_chain_uart_addr(int id);
int hal_chain_plug_addr(int id);
int hal_chain_reset_addr(int id);
// Chain entries before the first one whose fields are all unset.
int hal_chain_max_num();
// The fan's "name"; -2 when no fan has that id.
int hal_fan_addr(int id);
// The fan's "max"; -1 when none.
int hal_fan_max_speed(int id);
// Fan entries in use.
int hal_fan_number();
