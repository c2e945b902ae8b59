// Sysfs GPIOs and the polling thread; see gpio.h.
#include "hal/gpio.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/thread.h"
#include "hal/hal_print.h"
#include "hal/timings.h"

namespace
{

constexpr auto POLL_PERIOD = hal_timings::GPIO_POLL.length;

struct callback_entry {
    gpio_callback callback;
    int32_t last_value; // -1 until the first pass reports the current value
};

struct gpio_module {
    bool inited = false; // changed only by gpio_init/gpio_uninit, on the start-up thread
    // api_lock: each access to the sysfs GPIO files (export, unexport,
    // direction, value read and write), so that one caller's open, write and
    // close is not interleaved with another's on the same port. Order: the
    // polling thread reads values while it holds map_lock, and a callback may
    // write a port, so map_lock is taken before api_lock, never inside it.
    std::mutex api_lock;
    std::mutex map_lock;
    std::map<int32_t, callback_entry> callbacks; // under map_lock
    std::mutex sleep_lock;
    std::condition_variable wake;
    bool running = false; // under sleep_lock
    std::thread poller;
};

gpio_module &module()
{
    // Never destroyed: the polling thread may still run while the process
    // ends, and a running std::thread must not be destroyed.
    static gpio_module &m = *new gpio_module;
    return m;
}

std::string gpio_path(int gpio, const char *file)
{
    std::string path = gpio_root() + "/gpio" + std::to_string(gpio);
    if (file)
        path += std::string("/") + file;
    return path;
}

// Writes text to path under the API lock: 0, -2 open failure, -3 write failure.
int write_text(const std::string &path, const std::string &text)
{
    std::lock_guard<std::mutex> lock(module().api_lock);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -2;
    const ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size()) ? 0 : -3;
}

bool poller_sleep()
{
    gpio_module &m = module();
    std::unique_lock<std::mutex> lock(m.sleep_lock);
    m.wake.wait_for(lock, POLL_PERIOD, [&m] { return !m.running; });
    return m.running;
}

bool poller_running()
{
    std::lock_guard<std::mutex> lock(module().sleep_lock);
    return module().running;
}

void poll_once()
{
    gpio_module &m = module();
    std::lock_guard<std::mutex> lock(m.map_lock);
    for (auto &[gpio, entry] : m.callbacks) {
        uint8_t value = 0;
        if (gpio_read(gpio, &value) != 0) {
            hal_print_at(__func__, __LINE__, "failed to read gpio port %d\n", gpio);
            break;
        }
        if (value != entry.last_value) {
            hal_print_at(__func__, __LINE__, "gpio port %d, last val = %d, new val = %d\n", gpio,
                         entry.last_value, value);
            entry.callback(gpio, value);
            entry.last_value = value;
        }
    }
}

void gpio_poll_thread()
{
    name_thread("gpio_poll_thread", 0);
    while (poller_running()) {
        poll_once();
        if (!poller_sleep())
            break;
    }
}

} // namespace

std::string gpio_root()
{
    const char *root = std::getenv("TALVERN_GPIO_ROOT");
    return root && *root ? root : "/sys/class/gpio";
}

int gpio_init()
{
    gpio_module &m = module();
    if (m.inited) {
        hal_print_at(__func__, __LINE__, "%s\n", "gpio re init");
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m.sleep_lock);
        m.running = true;
    }
    try {
        m.poller = std::thread(gpio_poll_thread);
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> lock(m.sleep_lock);
        m.running = false;
        return -1;
    }
    m.inited = true;
    return 0;
}

void gpio_uninit()
{
    gpio_module &m = module();
    if (!m.inited)
        return;
    {
        std::lock_guard<std::mutex> lock(m.sleep_lock);
        m.running = false;
    }
    m.wake.notify_all();
    if (m.poller.joinable())
        m.poller.join();
    std::lock_guard<std::mutex> lock(m.map_lock);
    m.callbacks.clear();
    m.inited = false;
}

int gpio_export(int gpio)
{
    if (access(gpio_path(gpio, nullptr).c_str(), F_OK) == 0) {
        // A port left exported by an earlier run is the normal case at
        // start, not an error: no system error text follows (access()
        // succeeded, so there is none to give).
        hal_print_at(__func__, __LINE__, "port %d already exported\n", gpio);
        return 0;
    }
    const int rc = write_text(gpio_root() + "/export", std::to_string(gpio));
    if (rc == -2) {
        hal_print_at(__func__, __LINE__, "%s\n", "Failed to open export for writing!");
        return -2;
    }
    if (rc != 0) {
        hal_print_at(__func__, __LINE__, "Failed to export gpio %d!\n", gpio);
        return -3;
    }
    hal_print_at(__func__, __LINE__, "export gpio %d success\n", gpio);
    return 0;
}

int gpio_unexport(int gpio)
{
    const int exists = access(gpio_path(gpio, nullptr).c_str(), F_OK);
    if (exists != 0) {
        hal_print_at(__func__, __LINE__, "port %d already unexported, ret = %d\n", gpio, exists);
        return 0;
    }
    const int rc = write_text(gpio_root() + "/unexport", std::to_string(gpio));
    if (rc == -2) {
        hal_print_at(__func__, __LINE__, "%s\n", "Failed to open unexport for writing!");
        return -2;
    }
    if (rc != 0) {
        hal_print_at(__func__, __LINE__, "Failed to unexport gpio %d!\n", gpio);
        return -2;
    }
    hal_print_at(__func__, __LINE__, "unexport gpio %d success\n", gpio);
    return 0;
}

int gpio_direction(int gpio, int output)
{
    const char *dir = output ? "out" : "in";
    const int rc = write_text(gpio_path(gpio, "direction"), dir);
    if (rc == -2) {
        hal_print_at(__func__, __LINE__, "Failed to open gpio %d direction for writing!\n", gpio);
        return -2;
    }
    if (rc != 0) {
        hal_print_at(__func__, __LINE__, "Failed to set gpio %d direction %s !\n", gpio, dir);
        return -3;
    }
    hal_print_at(__func__, __LINE__, "set gpio %d direction %s success!\n", gpio, dir);
    return 0;
}

int gpio_read(int gpio, uint8_t *value_out)
{
    const std::string path = gpio_path(gpio, "value");
    std::lock_guard<std::mutex> lock(module().api_lock);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        hal_print_at(__func__, __LINE__, "Failed to open gpio %d value for reading!\n", gpio);
        return -2;
    }
    char text[5] = {};
    const ssize_t n = read(fd, text, 4);
    close(fd);
    if (n < 0) {
        hal_print_at(__func__, __LINE__, "%s\n", "Failed to read value!");
        return -3;
    }
    if (value_out)
        *value_out = static_cast<uint8_t>(std::atoi(text));
    return 0;
}

int gpio_write(int gpio, int value)
{
    const int rc = write_text(gpio_path(gpio, "value"), value ? "1" : "0");
    if (rc == -2)
        hal_print_at(__func__, __LINE__, "%s\n", "Failed to open gpio value for writing!");
    else if (rc != 0)
        hal_print_at(__func__, __LINE__, "%s\n", "Failed to write value!");
    return rc;
}

int gpio_reg_callback(int gpio, gpio_callback callback)
{
    if (!callback) {
        hal_print_at(__func__, __LINE__, "%s\n", "bad param");
        return -1;
    }
    gpio_module &m = module();
    std::lock_guard<std::mutex> lock(m.map_lock);
    if (m.callbacks.count(gpio)) {
        hal_print_at(__func__, __LINE__, "port %d already exist in callback map \n", gpio);
    } else {
        hal_print_at(__func__, __LINE__, "add %d to callback map\n", gpio);
        m.callbacks[gpio] = {callback, -1};
    }
    return 0;
}

int gpio_unreg_callback(int gpio, gpio_callback callback)
{
    if (!callback)
        return -1;
    gpio_module &m = module();
    std::lock_guard<std::mutex> lock(m.map_lock);
    if (m.callbacks.erase(gpio))
        hal_print_at(__func__, __LINE__, "remove %d from callback list\n", gpio);
    else
        hal_print_at(__func__, __LINE__, "%s\n", "callback function not registered before");
    return 0;
}
