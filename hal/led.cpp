// The UI's start and stop, the LEDs and their blink thread.
#include <chrono>
#include <system_error>

#include "core/thread.h"
#include "hal/gpio.h"
#include "hal/hal_conf.h"
#include "hal/hal_print.h"
#include "hal/timings.h"
#include "hal/ui_state.h"

namespace
{

constexpr auto BLINK_TICK = hal_timings::LED_BLINK_TICK.length;
// The tick as a plain number of milliseconds, for the countdown arithmetic in blink_once.
constexpr int BLINK_TICK_MS =
    static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(BLINK_TICK).count());

// One pass over the blinking LEDs. With 200 ms ticks and a 600 ms interval, a write leaves the
// countdown at 400, the next passes take it to 200 and 0, and the pass after that writes the
// opposite level. An interval of 500 goes 300, 100, -100 and so also toggles every 600 ms:
// intervals round up to whole ticks.
void blink_once()
{
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    for (auto &[gpio, entry] : ui.blink) {
        if (entry.countdown_ms <= 0) {
            gpio_write(gpio, entry.level);
            entry.level = entry.level == 1 ? 0 : 1;
            entry.countdown_ms = entry.interval_ms;
        }
        entry.countdown_ms -= BLINK_TICK_MS;
    }
}

// blink_once releases the UI lock before the sleep lock is taken, so this thread does not hold
// both at once. The wait doubles as the tick and ends early when ui_uninit clears running.
void blink_thread()
{
    name_thread("led_blink_thread", 0);
    ui_module &ui = ui_state();
    for (;;) {
        blink_once();
        std::unique_lock<std::mutex> lock(ui.sleep_lock);
        if (ui.wake.wait_for(lock, BLINK_TICK, [&ui] { return !ui.running; }))
            return;
    }
}

// The GPIOs the UI owns, in the order they are exported.
std::array<int, 4> ui_gpios()
{
    // An entry can be 0, meaning no GPIO is assigned, and callers must skip it.
    return {ui_gpio_of(UI_RED_LED), ui_gpio_of(UI_GREEN_LED), ui_gpio_of(UI_RESET_KEY),
            ui_gpio_of(UI_IPREPORT_KEY)};
}

} // namespace

ui_module &ui_state()
{
    // Never destroyed: the blink thread may still run while the process ends.
    static ui_module &ui = *new ui_module;
    return ui;
}

// 0 stands for "no GPIO": both a negative configured address and a type without a case end up
// there. A real GPIO number 0 therefore cannot be used for an LED or a key.
int ui_gpio_of(int type)
{
    int gpio = -1;
    switch (type) {
    case UI_RED_LED:
        gpio = hal_led_red_addr();
        break;
    case UI_GREEN_LED:
        gpio = hal_led_green_addr();
        break;
    case UI_RESET_KEY:
        gpio = hal_key_reset_addr();
        break;
    case UI_IPREPORT_KEY:
        gpio = hal_key_ipreport_addr();
        break;
    default:
        break;
    }
    return gpio < 0 ? 0 : gpio;
}

int ui_init()
{
    ui_module &ui = ui_state();
    // inited is read and written without a lock, so ui_init and ui_uninit must not run at the same
    // time.
    if (ui.inited)
        return 0;
    if (gpio_init() != 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "gpio init failed");
        return -1;
    }
    for (int gpio : ui_gpios())
        if (gpio != 0)
            gpio_export(gpio);
    for (int key : {UI_RESET_KEY, UI_IPREPORT_KEY})
        if (int gpio = ui_gpio_of(key); gpio != 0)
            gpio_reg_callback(gpio, gpio_key_callback);
    {
        std::lock_guard<std::mutex> lock(ui.ui_lock);
        // Listeners registered before ui_init are dropped here, so they have to be registered
        // after it.
        ui.listeners.fill(nullptr);
        ui.blink.clear();
    }
    {
        std::lock_guard<std::mutex> lock(ui.sleep_lock);
        // Must be set before the thread starts; otherwise its first wait would see running as
        // false and end the blinking at once.
        ui.running = true;
    }
    // A thread that cannot be started does not fail the UI: steady on and off still work, only
    // blinking is missing. blinker then stays unjoinable, and ui_uninit skips the join.
    try {
        ui.blinker = std::thread(blink_thread);
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> lock(ui.sleep_lock);
        ui.running = false;
    }
    ui.inited = true;
    return 0;
}

void ui_uninit()
{
    ui_module &ui = ui_state();
    if (!ui.inited)
        return;
    {
        // Changing running under sleep_lock keeps the blinker from testing the old value and
        // falling asleep just after the notification, which would delay the stop by a tick.
        std::lock_guard<std::mutex> lock(ui.sleep_lock);
        ui.running = false;
    }
    ui.wake.notify_all();
    // The blinker must be gone before the GPIOs are unexported below, or it could still write to
    // one of them.
    if (ui.blinker.joinable())
        ui.blinker.join();
    {
        std::lock_guard<std::mutex> lock(ui.ui_lock);
        ui.blink.clear();
    }
    for (int key : {UI_RESET_KEY, UI_IPREPORT_KEY})
        if (int gpio = ui_gpio_of(key); gpio != 0)
            gpio_unreg_callback(gpio, gpio_key_callback);
    for (int gpio : ui_gpios())
        if (gpio != 0)
            gpio_unexport(gpio);
    gpio_uninit();
    ui.inited = false;
}

// Status 0 turns the output on by writing level 1, 1 turns it off by writing level 0, and 2 makes
// it blink. The first two return what gpio_write returns.
int gpio_ctrl_ui(int type, int status)
{
    const int gpio = ui_gpio_of(type);
    if (gpio == 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "unsuported gpio port");
        return -1;
    }
    hal_print_at(__func__, __LINE__, "ui type = %d, port = %d, status = %d\n", type, gpio, status);
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    switch (status) {
    case 0:
        // The blink entry goes first, under the same lock as the write; if it stayed, the next
        // tick could overwrite the steady level.
        ui.blink.erase(gpio);
        return gpio_write(gpio, 1);
    case 1:
        ui.blink.erase(gpio);
        return gpio_write(gpio, 0);
    case 2:
        // emplace leaves an existing entry alone, so asking again for a blinking LED keeps its
        // interval and phase. The level itself is written by the blink thread, not here.
        ui.blink.emplace(gpio, blink_entry{LED_BLINK_DEFAULT_MS, 0, 1});
        return 0;
    default:
        hal_print_at(__func__, __LINE__, "%s\n", "unsuported led status");
        return -2;
    }
}

int red_led_on() { return gpio_ctrl_ui(UI_RED_LED, 0); }
int red_led_off() { return gpio_ctrl_ui(UI_RED_LED, 1); }
int red_led_flicker() { return gpio_ctrl_ui(UI_RED_LED, 2); }
int green_led_on() { return gpio_ctrl_ui(UI_GREEN_LED, 0); }
int green_led_off() { return gpio_ctrl_ui(UI_GREEN_LED, 1); }
int green_led_flicker() { return gpio_ctrl_ui(UI_GREEN_LED, 2); }
int beeper_on() { return gpio_ctrl_ui(UI_BEEPER, 0); }
int beeper_off() { return gpio_ctrl_ui(UI_BEEPER, 1); }
int beeper_flicker() { return gpio_ctrl_ui(UI_BEEPER, 2); }

// The interval lives in the blink entry, so it lasts only until the LED is set steady; the next
// flicker request starts again from the default.
int gpio_set_led_filker_freq(int type, int interval_ms)
{
    const int gpio = ui_gpio_of(type);
    if (gpio == 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "unsuported led port");
        return -1;
    }
    if (interval_ms == LED_BLINK_DEFAULT_MS) {
        hal_print_at(__func__, __LINE__, "%s\n", "interval is same with default");
        return 0;
    }
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    // Only a blinking LED has an entry; a steady one keeps its state.
    auto it = ui.blink.find(gpio);
    if (it == ui.blink.end())
        return 0;
    const int before = it->second.interval_ms;
    // Replacing the whole entry restarts the blink cycle instead of finishing the current
    // interval.
    it->second = {interval_ms, 0, 1};
    hal_print_at(__func__, __LINE__, "update the freq interval of port[%d] from %d to %d\n", gpio,
                 before, interval_ms);
    return 0;
}
