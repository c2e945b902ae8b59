// The i2c layer: a table of contexts in the HAL's ordered map, keyed by
// handle, and one FPGA command word per byte on the bus.
//
// The map and its handle counter are guarded by the map lock. Every
// byte transfer holds the map lock for its whole length, so two threads
// never interleave command words on the one FPGA register.
#include "hal/i2c.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "hal/c_map.h"
#include "hal/fpga.h"
#include "hal/hal_print.h"
#include "hal/platform_flags.h"
#include "hal/timings.h"

namespace
{

std::unique_ptr<c_map> i2c_map;
int32_t i2c_handle_count = 0; // 0: no map
std::mutex i2c_map_lock;

// The lock, or nothing after printing the lock failure line.
std::optional<std::unique_lock<std::mutex>> lock_map(const char *func, int position)
{
    try {
        return std::unique_lock<std::mutex>(i2c_map_lock);
    } catch (const std::system_error &) {
        hal_print_at(func, position, "%s\n", "failed to i2c lock");
        return std::nullopt;
    }
}

bool find_ctx(int32_t handle, i2c_ctx *out)
{
    std::vector<uint8_t> value;
    if (!i2c_map || find_c_map(i2c_map.get(), &handle, value) != 1 || value.size() != sizeof *out)
        return false;
    std::memcpy(out, value.data(), sizeof *out);
    return true;
}

void store_ctx(int32_t handle, const i2c_ctx &ctx)
{
    remove_c_map(i2c_map.get(), &handle);
    insert_c_map(i2c_map.get(), &handle, sizeof handle, &ctx, sizeof ctx);
}

// Polls the command register until bit 31 is set: the master is ready
// before a command, the byte read is valid after a read command.
bool wait_ready(uint32_t *value)
{
    for (int reads = 0; reads < I2C_WAIT_READS; ++reads) {
        if (reads > 0)
            sleep_pause(hal_timings::I2C_POLL);
        if (fpga_read(FPGA_REG_I2C, value) == 0 && (*value & I2C_READY))
            return true;
    }
    return false;
}

int count_contexts()
{
    auto it = new_iterator_c_map(i2c_map.get());
    int n = 0;
    while (it && it->get_next(it.get()))
        ++n;
    return n;
}

} // namespace

int32_t i2c_init(int32_t /*argument*/)
{
    if (!platform_inited.load(std::memory_order_acquire)) {
        hal_print_at("i2c_init", 38, "%s\n", "please init platform first!!");
        return -2;
    }
    // Its caller's iic lock already keeps transfers out; the map lock also
    // keeps a direct caller from racing them.
    auto lock = lock_map("i2c_init", 38);
    if (!lock)
        return -4;
    if (i2c_handle_count == 0 || !i2c_map) {
        i2c_map = new_c_map(c_map_compare_int, nullptr, nullptr);
        if (!i2c_map)
            return -1;
        i2c_handle_count = 0;
    }
    const int32_t handle = ++i2c_handle_count;
    const i2c_ctx ctx{0, 0};
    if (insert_c_map(i2c_map.get(), &handle, sizeof handle, &ctx, sizeof ctx) != 0)
        return -1;
    return handle;
}

int32_t i2c_uninit(int32_t handle)
{
    auto lock = lock_map("i2c_uninit", 59);
    if (!lock)
        return -4;
    if (!i2c_map)
        return 0;
    if (exists_c_map(i2c_map.get(), &handle)) {
        hal_print_at("i2c_uninit", 63, "remove %d from callback list\n", handle);
        remove_c_map(i2c_map.get(), &handle);
    } else {
        hal_print_at("i2c_uninit", 66, "ctx(%d) is not inited\n", handle);
    }
    const int remaining = count_contexts();
    if (remaining > 0) {
        hal_print_at("i2c_uninit", 82, "still have %d nodes\n", remaining);
    } else {
        hal_print_at("i2c_uninit", 77, "%s\n", "all i2c uninited");
        i2c_handle_count = 0;
        delete_c_map(std::move(i2c_map));
    }
    return 0;
}

int32_t i2c_select(int32_t handle, uint32_t master)
{
    auto lock = lock_map("i2c_select", 371);
    if (!lock)
        return -4;
    i2c_ctx ctx{};
    if (find_ctx(handle, &ctx)) {
        ctx.master = master;
        store_ctx(handle, ctx);
        hal_print_at("i2c_select", 382, "update the master address to %d\n",
                     static_cast<int>(master));
    }
    return 0;
}

int32_t i2c_ioctl(int32_t handle, int request, uint32_t value)
{
    auto lock = lock_map("i2c_ioctl", 338);
    if (!lock)
        return -4;
    i2c_ctx ctx{};
    if (request == I2C_SLAVE_REQUEST && find_ctx(handle, &ctx)) {
        ctx.slave = value;
        store_ctx(handle, ctx);
        hal_print_at("i2c_ioctl", 352, "update the slave address to %d\n", static_cast<int>(value));
    }
    return 0;
}

int32_t i2c_get_ctx(int32_t handle, i2c_ctx *out)
{
    auto lock = lock_map("i2c_get_ctx", 0);
    return lock && find_ctx(handle, out) ? 1 : 0;
}

namespace
{

// Position numbers of one transfer function's messages.
struct transfer_lines {
    const char *func;
    int lock, ctx_line, not_ready, no_data, not_inited;
    const char *not_ready_text, *no_data_text;
};

constexpr transfer_lines WRITE_LINES = {"i2c_write", 180, 187, 194, 0, 203, "iic not ready 4 write",
                                        nullptr};
constexpr transfer_lines READ_LINES = {
    "i2c_read", 127, 134, 141, 152, 159, "iic not ready 4 read1", "iic not ready 4 read2"};
constexpr transfer_lines WRITE_REG_LINES = {"i2c_write_reg",         293,    300, 308, 0, 318,
                                            "iic not ready 4 write", nullptr};
constexpr transfer_lines READ_REG_LINES = {
    "i2c_read_reg", 229, 236, 248, 259, 267, "iic not ready 4 read1", "iic failed to read data"};

// One transfer of count bytes. reg: the first device register (operations
// with a register), or null. A read stores each byte into buffer.
int32_t transfer(const transfer_lines &at, int32_t handle, const uint8_t *reg, const uint8_t *bytes,
                 uint8_t *buffer, uint32_t count)
{
    auto lock = lock_map(at.func, at.lock);
    if (!lock)
        return -1;
    i2c_ctx ctx{};
    if (!find_ctx(handle, &ctx)) {
        hal_print_at(at.func, at.not_inited, "ctx %d not inited\n", handle);
        return -2;
    }
    hal_print_at(at.func, at.ctx_line, "i2c read master = %d, slave = %d\n",
                 static_cast<int>(ctx.master), static_cast<int>(ctx.slave));
    const bool reading = buffer != nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t op = reading ? I2C_OP_READ : I2C_OP_WRITE;
        uint8_t device_reg = 0;
        // A register operation names register (first + i); a master-1 read
        // is a plain read, as that master's devices have no registers.
        if (reg && !(reading && ctx.master == 1)) {
            op = reading ? I2C_OP_READ_REG : I2C_OP_WRITE_REG;
            device_reg = static_cast<uint8_t>(reg[0] + i);
        }
        uint32_t value = 0;
        if (!wait_ready(&value)) {
            hal_print_at(at.func, at.not_ready, "%s\n", at.not_ready_text);
            return -2;
        }
        const uint8_t data = reading ? 0 : bytes[i];
        fpga_write(FPGA_REG_I2C, i2c_command_word(ctx.master, op, ctx.slave, device_reg, data));
        if (!reading)
            continue;
        if (!wait_ready(&value)) {
            hal_print_at(at.func, at.no_data, "%s\n", at.no_data_text);
            return -3;
        }
        buffer[i] = static_cast<uint8_t>(value & 0xFF);
    }
    return static_cast<int32_t>(count);
}

} // namespace

int32_t i2c_write(int32_t handle, const uint8_t *bytes, uint32_t count)
{
    return transfer(WRITE_LINES, handle, nullptr, bytes, nullptr, count);
}

int32_t i2c_read(int32_t handle, uint8_t *buffer, uint32_t count)
{
    return transfer(READ_LINES, handle, nullptr, nullptr, buffer, count);
}

int32_t i2c_write_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, const uint8_t *bytes,
                      uint32_t count)
{
    if (reg_length != 1 || !reg) {
        hal_print_at("i2c_write_reg", 289, "%s\n",
                     "more than one byte reg address is not supported");
        return -3;
    }
    return transfer(WRITE_REG_LINES, handle, reg, bytes, nullptr, count);
}

int32_t i2c_read_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, uint8_t *buffer,
                     uint32_t count)
{
    if (reg_length != 1 || !reg) {
        hal_print_at("i2c_read_reg", 225, "%s\n",
                     "more than one byte reg address is not supported");
        return -3;
    }
    return transfer(READ_REG_LINES, handle, reg, nullptr, buffer, count);
}
