// The PWM table: id 1 drives the fans through FPGA register 18 (duty in the
// high half, 100 - duty in the low half); id 2 has an entry but no hardware.
#include <algorithm>
#include <array>
#include <mutex>

#include "hal/fan.h"
#include "hal/fpga.h"
#include "hal/hal_print.h"
#include "hal/platform_flags.h"

namespace
{

constexpr int PWM_FULL = 100;

struct pwm_entry {
    int handle = 0;
    bool in_use = false;
};

std::mutex pwm_lock; // the table
std::array<pwm_entry, 2> pwm_table;

} // namespace

int pwm_init(int index, int handle)
{
    if (!platform_inited.load(std::memory_order_acquire)) {
        hal_print_at(__func__, __LINE__, "%s\n", "please init platform first!!");
        return -2;
    }
    if (index != 0 && index != 1) {
        hal_print_at(__func__, __LINE__, "%s\n", "bad param");
        return -3;
    }
    std::lock_guard<std::mutex> lock(pwm_lock);
    pwm_table[static_cast<size_t>(index)] = {handle, true};
    return index + 1;
}

void pwm_uninit(int id)
{
    if (id != PWM_ID_FAN && id != PWM_ID_NONE) {
        hal_print_at(__func__, __LINE__, "%s\n", "bad param");
        return;
    }
    std::lock_guard<std::mutex> lock(pwm_lock);
    pwm_table[static_cast<size_t>(id - 1)] = {};
}

int pwm_set(int id, int duty)
{
    if (id == PWM_ID_FAN) {
        // A negative duty would spill into the high half; it means "off".
        const auto d = static_cast<uint32_t>(std::clamp(duty, 0, PWM_FULL));
        fpga_write(FPGA_REG_PWM, d << 16 | (PWM_FULL - d));
        return 0;
    }
    if (id == PWM_ID_NONE) {
        hal_print_at(__func__, __LINE__, "pwm type %d not supported\n", 1);
        return 0;
    }
    hal_print_at(__func__, __LINE__, "%s\n", "bad param");
    return -3;
}

int pwm_get(int id, int *duty_out)
{
    if (id == PWM_ID_FAN) {
        uint32_t value = 0;
        fpga_read(FPGA_REG_PWM, &value);
        const int duty = static_cast<int>(value >> 16);
        hal_print_at(__func__, __LINE__, "duty of fpga = 0x%x\n", duty);
        if (duty_out)
            *duty_out = duty;
        return 0;
    }
    if (id == PWM_ID_NONE)
        return -5;
    hal_print_at(__func__, __LINE__, "%s\n", "bad param");
    return -3;
}
