// Sysfs GPIO access under TALVERN_GPIO_ROOT (the kernel's /sys/class/gpio by
// default) and a polling thread that reports input changes to callbacks.
//
// Locks: the API lock serialises every sysfs access; the callback-map lock
// guards the callback map and is held by the polling thread while it reads
// and calls back (callback-map lock before API lock; the UI lock too comes
// before the API lock). Callbacks run on the polling thread.
#pragma once

#include <cstdint>
#include <string>

using gpio_callback = void (*)(int gpio, int value);

// TALVERN_GPIO_ROOT when set and not empty, else "/sys/class/gpio".
std::string gpio_root();

int gpio_init();
void gpio_uninit();
// 0 success, -1 lock failure, -2 open failure, -3 write or read failure.
int gpio_export(int gpio);
int gpio_unexport(int gpio);
int gpio_direction(int gpio, int output);
int gpio_read(int gpio, uint8_t *value_out);
int gpio_write(int gpio, int value);
int gpio_reg_callback(int gpio, gpio_callback callback);
int gpio_unreg_callback(int gpio, gpio_callback callback);
