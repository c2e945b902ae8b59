// Fan power, tachometer readings and the fan PWM duty in the FPGA.
#pragma once

inline constexpr int FAN_POWER_GPIO_0 = 954;
inline constexpr int FAN_POWER_GPIO_1 = 955;
// Tachometer register: the fan shown in bits 10..8, its speed / 120 in 7..0.
inline constexpr int FAN_TACH_RPM_UNIT = 120;
// PWM ids: 1 is the fan PWM in FPGA register 18; 2 has no hardware.
inline constexpr int PWM_ID_FAN = 1;
inline constexpr int PWM_ID_NONE = 2;

// -1 before platform_init; switches both fans on; 0, or -1 when a power
// switch cannot be written.
int fan_init();
void fan_uninit();
// Revolutions per minute, or -1 when the tachometer did not show that fan
// in six reads 10 ms apart.
int fan_get_realtime_speed(int fan);
int fan_get_max_num();
int fan_get_max_speed(int fan);

// The PWM id (index + 1); -2 before platform_init, -3 for an index but 0 or 1.
int pwm_init(int index, int handle);
void pwm_uninit(int id);
// Fan PWM: register 18 = duty << 16 | (100 - duty), duty cut to 0..100. 0;
// -3 for an unknown id.
int pwm_set(int id, int duty);
// Fan PWM: bits 31..16 of register 18. 0; -5 for id 2; -3 for others.
int pwm_get(int id, int *duty_out);
