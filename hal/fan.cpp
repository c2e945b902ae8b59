// Fan power switches and the tachometer.
//
// The power switches are the two fan GPIOs' value files, written directly:
// no shell is forked from the multi-threaded daemon, and the GPIO root of
// the environment is honoured like everywhere else.
#include <chrono>
#include <thread>

#include "hal/fan.h"
#include "hal/fpga.h"
#include "hal/gpio.h"
#include "hal/hal_conf.h"
#include "hal/hal_print.h"
#include "hal/platform_flags.h"
#include "hal/timings.h"

namespace
{

using hal_timings::FAN_TACH_TRIES;

} // namespace

int fan_init()
{
    if (!platform_inited.load(std::memory_order_acquire)) {
        hal_print_at(__func__, __LINE__, "%s\n", "please init platform first!!");
        return -1;
    }
    gpio_export(FAN_POWER_GPIO_0);
    gpio_export(FAN_POWER_GPIO_1);
    if (int rc = gpio_write(FAN_POWER_GPIO_0, 1); rc != 0) {
        hal_print_at(__func__, __LINE__, "gpio954 system call failed %d\n", rc);
        return -1;
    }
    if (int rc = gpio_write(FAN_POWER_GPIO_1, 1); rc != 0) {
        hal_print_at(__func__, __LINE__, "gpio955 system call failed %d\n", rc);
        return -1;
    }
    return 0;
}

void fan_uninit() {}

int fan_get_realtime_speed(int fan)
{
    for (int i = 0; i < FAN_TACH_TRIES; ++i) {
        uint32_t value = 0;
        if (fpga_read(FPGA_REG_FAN_SPEED, &value) == 0 &&
            static_cast<int>(value >> 8 & 0x7) == fan)
            return static_cast<int>(value & 0xFF) * FAN_TACH_RPM_UNIT;
        sleep_pause(hal_timings::FAN_TACH_RETRY);
    }
    return -1;
}

int fan_get_max_num()
{
    return hal_fan_number();
}

int fan_get_max_speed(int fan)
{
    return hal_fan_max_speed(fan);
}
