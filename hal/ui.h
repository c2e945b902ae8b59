// Front-panel services: the red and green LEDs with a blink thread, the two
// keys with up to five listeners, and the four-line text LCD.
//
// Locks: the UI lock guards the blink table, the listener slots and the
// UI's LCD descriptor; the LCD lock guards the LCD module's screen buffer.
// Both come before the GPIO API lock. Key listeners run on the GPIO polling
// thread, outside the UI lock.
#pragma once

#include <cstddef>

inline constexpr int UI_RED_LED = 1;
inline constexpr int UI_GREEN_LED = 2;
inline constexpr int UI_BEEPER = 16; // no GPIO on this board
inline constexpr int UI_RESET_KEY = 256;
inline constexpr int UI_IPREPORT_KEY = 257;
inline constexpr int UI_UNMAPPED_KEY = 258;
inline constexpr int UI_MAX_LISTENERS = 5;
inline constexpr int LED_BLINK_DEFAULT_MS = 200;

inline constexpr int LCD_LINES = 4;
inline constexpr int LCD_LINE_CHARS = 16;
inline constexpr int LCD_SCREEN_BYTES = LCD_LINES * LCD_LINE_CHARS;

using key_listener = void (*)(int type, bool pressed);

int ui_init();
void ui_uninit();
// status 0 on (writes 1), 1 off (writes 0), 2 blink; -1 no GPIO or lock
// failure, -2 unknown status, else the write's result.
int gpio_ctrl_ui(int type, int status);
int red_led_on();
int red_led_off();
int red_led_flicker();
int green_led_on();
int green_led_off();
int green_led_flicker();
int beeper_on();
int beeper_off();
int beeper_flicker();
int gpio_set_led_filker_freq(int type, int interval_ms);
// The GPIO of a UI type from the board description; 0 when there is none.
int ui_gpio_of(int type);

int reg_key_callback(key_listener listener);
int unreg_key_callback(key_listener listener);
int convert_port_to_ui_type(int gpio);
void gpio_key_callback(int gpio, int value);

// TALVERN_LCD_PATH when set and not empty, else "/dev/corvane-lcd".
const char *lcd_path();
// The descriptor; 0 when already open; -1 open failure; -3 null path.
int lcd_init(const char *path);
int lcd_write(int fd, int line, const char *text, size_t length);
int lcd_clear(int fd);
int lcd_flush();
int lcd_uninit(int fd);
int lcd_show_result(int line, const char *text, size_t length);
int lcd_clear_result();
