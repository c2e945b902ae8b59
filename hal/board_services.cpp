// Placeholders: the sysfs GPIO layer with its polling thread, the fan power
// switch and the LED/key services are not part of this build yet. Bring-up
// calls these hooks in their places; until the real services replace this
// file they do nothing and report success.
#include "hal/board_services.h"

int gpio_init()
{
    return 0;
}

void gpio_uninit() {}

int fan_init()
{
    return 0;
}

void fan_uninit() {}

int ui_init()
{
    return 0;
}

void ui_uninit() {}
