// Bring-up hooks of the GPIO, fan and LED/key services that platform
// bring-up starts and stops.
#pragma once

int gpio_init();
void gpio_uninit();
int fan_init();
void fan_uninit();
int ui_init();
void ui_uninit();
