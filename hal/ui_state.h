// State shared by the LED, key and LCD services of the UI (led.cpp, key.cpp,
// lcd.cpp); see ui.h for the locking.
#pragma once

#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "hal/ui.h"

struct blink_entry {
    int32_t interval_ms;
    int32_t countdown_ms;
    int32_t level; // written next
};

struct ui_module {
    bool inited = false; // changed only by ui_init/ui_uninit, on the start-up thread
    std::mutex ui_lock;
    std::map<int32_t, blink_entry> blink;                    // under ui_lock
    std::array<key_listener, UI_MAX_LISTENERS> listeners{}; // under ui_lock
    int lcd_fd = -1;                                         // under ui_lock
    std::mutex sleep_lock;
    std::condition_variable wake;
    bool running = false; // under sleep_lock
    std::thread blinker;
};

ui_module &ui_state();
