// The four-line text LCD: a 64-byte screen buffer written whole to the
// device at TALVERN_LCD_PATH (the board's LCD device by default).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "hal/hal_print.h"
#include "hal/ui_state.h"

namespace
{

// lcd_lock guards the other members; fd is a valid descriptor only while inited is true.
struct lcd_module {
    std::mutex lcd_lock;
    bool inited = false;
    int fd = -1;
    std::array<char, LCD_SCREEN_BYTES> screen{};
};

// The static is built on first use, which C++ makes thread-safe.
lcd_module &lcd()
{
    static lcd_module m;
    return m;
}

// Writes the whole screen buffer; the caller holds the LCD lock.
int write_screen(lcd_module &m)
{
    // A short write counts as a failure, just like an error.
    const ssize_t n = write(m.fd, m.screen.data(), m.screen.size());
    return n == static_cast<ssize_t>(m.screen.size()) ? 0 : -1;
}

} // namespace

const char *lcd_path()
{
    const char *path = std::getenv("TALVERN_LCD_PATH");
    return path && *path ? path : "/dev/corvane-lcd";
}

// Returns the new descriptor on the first open but 0 when the LCD is already up, so a 0 must not
// be taken for a handle.
int lcd_init(const char *path)
{
    lcd_module &m = lcd();
    std::lock_guard<std::mutex> lock(m.lcd_lock);
    if (m.inited)
        return 0;
    if (!path) {
        hal_print_at(__func__, __LINE__, "%s\n", "bad param");
        return -3;
    }
    const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "open lcd failed!!!");
        return -1;
    }
    m.fd = fd;
    m.inited = true;
    return fd;
}

int lcd_write(int fd, int line, const char *text, size_t length)
{
    lcd_module &m = lcd();
    std::lock_guard<std::mutex> lock(m.lcd_lock);
    // A handle kept from before an lcd_uninit is refused here while the LCD is closed.
    if (!m.inited || fd != m.fd)
        return -2;
    if (line < 0 || line >= LCD_LINES || !text || length > LCD_SCREEN_BYTES) {
        hal_print_at(__func__, __LINE__, "%s\n", "bad param");
        return -3;
    }
    const size_t start = static_cast<size_t>(line) * LCD_LINE_CHARS;
    const size_t n = std::min(length, m.screen.size() - start);
    std::memcpy(m.screen.data() + start, text, n);
    write_screen(m);
    return 0;
}

int lcd_clear(int fd)
{
    lcd_module &m = lcd();
    std::lock_guard<std::mutex> lock(m.lcd_lock);
    if (!m.inited || fd != m.fd)
        return -2;
    m.screen.fill(' ');
    lseek(m.fd, 0, SEEK_SET);
    write_screen(m);
    return 0;
}

int lcd_flush()
{
    return 0;
}

int lcd_uninit(int fd)
{
    lcd_module &m = lcd();
    std::lock_guard<std::mutex> lock(m.lcd_lock);
    if (!m.inited || fd != m.fd)
        return -2;
    const int rc = close(m.fd);
    // The state is reset before the result of close is looked at, so even after a failed close
    // lcd_init can open the device again.
    m.fd = -1;
    m.inited = false;
    if (rc != 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "lcd close failed!!!");
        return -1;
    }
    return 0;
}

int lcd_show_result(int line, const char *text, size_t length)
{
    // The UI lock is taken first and the LCD lock inside the lcd_ calls; taking them the other way
    // round elsewhere could deadlock.
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    // The LCD is opened on first use, and a failed open is tried again on the next call.
    if (ui.lcd_fd < 0) {
        const int fd = lcd_init(lcd_path());
        if (fd > 0) {
            ui.lcd_fd = fd;
            lcd_clear(fd);
        }
    }
    if (ui.lcd_fd < 0) {
        hal_print_at(__func__, __LINE__, "failed to init %s\n", lcd_path());
        return -1;
    }
    return lcd_write(ui.lcd_fd, line, text, length);
}

int lcd_clear_result()
{
    ui_module &ui = ui_state();
    std::lock_guard<std::mutex> lock(ui.ui_lock);
    // Clearing does not open the device: if no result has been shown, there is nothing to wipe.
    if (ui.lcd_fd < 0)
        return 0;
    return lcd_clear(ui.lcd_fd);
}
