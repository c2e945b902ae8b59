// The two front-panel keys: GPIO changes from the polling thread are mapped
// to key types and handed to up to five listeners.
#include "hal/hal_print.h"
#include "hal/ui_state.h"

int reg_key_callback(key_listener listener)
{
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    for (key_listener &slot : ui.listeners) {
        if (!slot) {
            slot = listener;
            return 0;
        }
    }
    hal_print_at(__func__, __LINE__, "%s\n", "no more listener available");
    return -2;
}

int unreg_key_callback(key_listener listener)
{
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    for (key_listener &slot : ui.listeners) {
        if (slot == listener) {
            slot = nullptr;
            return 0;
        }
    }
    hal_print_at(__func__, __LINE__, "%s\n", "listener not registered before");
    return 0;
}

int convert_port_to_ui_type(int gpio)
{
    if (gpio != 0 && gpio == ui_gpio_of(UI_RESET_KEY))
        return UI_RESET_KEY;
    if (gpio != 0 && gpio == ui_gpio_of(UI_IPREPORT_KEY))
        return UI_IPREPORT_KEY;
    hal_print_at(__func__, __LINE__, "unmaped port = %d\n", gpio);
    return UI_UNMAPPED_KEY;
}

void gpio_key_callback(int gpio, int value)
{
    const int type = convert_port_to_ui_type(gpio);
    if (type == UI_UNMAPPED_KEY) {
        hal_print_at(__func__, __LINE__, "gpio port %d is not a supported key\n", gpio);
        return;
    }
    // The listeners are called outside the UI lock, so one may register or
    // drop listeners or drive the LEDs.
    std::array<key_listener, UI_MAX_LISTENERS> listeners;
    {
        ui_module &ui = ui_state();
        std::lock_guard<std::mutex> lock(ui.ui_lock);
        listeners = ui.listeners;
    }
    for (key_listener listener : listeners)
        if (listener)
            listener(type, value != 0);
}
