// The iic layer: opens an i2c context from a board description and wraps
// every transfer in the iic lock, which is always taken before the i2c map
// lock.
#include <mutex>
#include <optional>
#include <system_error>

#include "hal/hal_print.h"
#include "hal/i2c.h"

namespace
{

// One mutex covers the whole layer, so calls on different handles also wait for each other, and no
// transfer can slip between the steps of an open.
std::mutex iic_lock;

// std::mutex::lock reports failure by throwing std::system_error; this turns that into a log line
// and an empty optional, which callers answer with -4. On success the lock moves out to the caller
// and is held until the caller's scope ends.
std::optional<std::unique_lock<std::mutex>> lock_iic(const char *func, int position,
                                                     const char *text)
{
    try {
        return std::unique_lock<std::mutex>(iic_lock);
    } catch (const std::system_error &) {
        hal_print_at(func, position, "%s\n", text);
        return std::nullopt;
    }
}

} // namespace

// Returns the i2c handle, or -4 for a lock failure, -3 for a null description and -1 when an i2c
// step fails.
int32_t iic_init(const iic *description)
{
    auto lock = lock_iic("iic_init", 20, "failed to iic lock");
    if (!lock)
        return -4;
    if (!description) {
        hal_print_at("iic_init", 26, "%s\n", "bad param");
        return -3;
    }
    const int32_t handle = i2c_init(0);
    if (handle < 0) {
        hal_print_at("iic_init", 32, "%s\n", "failed to i2c_init");
        return -1;
    }
    hal_print_at("iic_init", 36,
                 "i2c chain = %d, master = 0x%x, slave high= 0x%x, slave low = 0x%x\n",
                 static_cast<int>(description->chain), description->master, description->slave_high,
                 description->slave_low);
    // From here on the handle is open, so each failing step must give it back with i2c_uninit
    // before returning.
    if (i2c_select(handle, description->master) != 0) {
        hal_print_at("iic_init", 38, "%s\n", "failed to i2c_select");
        i2c_uninit(handle);
        return -1;
    }
    // The high part lands from bit 4 up and the low part from bit 1 up, with bit 0 left clear:
    // high 5 and low 1 give 80 | 2 = 0x52. A low part above 7 would run into the high part's bits.
    const uint32_t slave = static_cast<uint32_t>(description->slave_high) * 16 |
                           static_cast<uint32_t>(description->slave_low) * 2;
    if (i2c_ioctl(handle, I2C_SLAVE_REQUEST, slave) != 0) {
        hal_print_at("iic_init", 43, "%s\n", "failed to i2c_ioctl");
        i2c_uninit(handle);
        return -1;
    }
    return handle;
}

int32_t iic_uninit(int32_t handle)
{
    auto lock = lock_iic("iic_uninit", 64, "failed to i2c lock");
    if (!lock)
        return -4;
    return i2c_uninit(handle);
}

int32_t iic_read(int32_t handle, uint8_t *buffer, uint32_t count)
{
    auto lock = lock_iic("iic_read", 83, "failed to i2c lock");
    if (!lock)
        return -4;
    return i2c_read(handle, buffer, count);
}

int32_t iic_write(int32_t handle, const uint8_t *bytes, uint32_t count)
{
    auto lock = lock_iic("iic_write", 103, "failed to i2c lock");
    if (!lock)
        return -4;
    return i2c_write(handle, bytes, count);
}

// Register address and data go down in one call under one lock, so no other transfer of this layer
// can come between them.
int32_t iic_read_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, uint8_t *buffer,
                     uint32_t count)
{
    auto lock = lock_iic("iic_read_reg", 124, "failed to i2c lock");
    if (!lock)
        return -4;
    return i2c_read_reg(handle, reg, reg_length, buffer, count);
}

int32_t iic_write_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, const uint8_t *bytes,
                      uint32_t count)
{
    auto lock = lock_iic("iic_write_reg", 146, "failed to i2c lock");
    if (!lock)
        return -4;
    return i2c_write_reg(handle, reg, reg_length, bytes, count);
}
