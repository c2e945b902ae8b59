// The FPGA register window: reads and writes by logical register through the
// active transport (device file or the emulator's register bus), and the FPGA reset.
#include "hal/fpga.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

#include "hal/fpga_transport.h"
#include "hal/hal_print.h"
#include "hal/timings.h"

namespace
{

// Written by fpga_init/fpga_uninit, which run before and after the threads
// that use the window; read on every register access.
std::atomic<const fpga_transport *> active_transport{nullptr};

using hal_timings::FPGA_RESET_POLL_LIMIT;

void fpga_reset()
{
    fpga_write(FPGA_REG_FPGA_RESET, FPGA_RESET_COMMAND);
    for (int polls = 1;; ++polls) {
        uint32_t value = 0;
        fpga_read(FPGA_REG_FPGA_RESET, &value);
        if (!(value & FPGA_RESET_BUSY)) {
            hal_print_at(__func__, __LINE__, "%s\n", "fpga reset success");
            return;
        }
        // Polls count from 1, so the register is read at most FPGA_RESET_POLL_LIMIT times, with a
        // pause between reads but none after the last. Running out is only printed: fpga_init
        // still returns 0.
        if (polls == FPGA_RESET_POLL_LIMIT) {
            hal_print_at(__func__, __LINE__, "fpga reset not finished after %d polls\n", polls);
            return;
        }
        sleep_pause(hal_timings::FPGA_RESET_POLL);
    }
}

// stat follows symbolic links, so a link to a socket counts as one. A missing path gives false and
// goes to the mmap transport, whose open then fails with -1.
bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace

std::string fpga_device_path()
{
    const char *env = getenv("TALVERN_FPGA_DEVICE");
    return env && *env ? env : FPGA_DEFAULT_DEVICE;
}

int fpga_init()
{
    // A repeated call returns here, so it neither opens a second descriptor nor resets a running
    // FPGA.
    if (active_transport.load(std::memory_order_acquire))
        return 0;
    std::string path = fpga_device_path();
    const fpga_transport *transport = is_socket(path) ? &fpga_transport_bus : &fpga_transport_mmap;
    void *address = nullptr;
    int rc = transport->open(path.c_str(), &address);
    if (rc != 0)
        return rc;
    // The bus transport sets address to null, as it has no mapping to show.
    hal_print_at(__func__, __LINE__, "fpga_init success. axi_fpga_addr = %p\n", address);
    // Must come before fpga_reset, whose fpga_write and fpga_read return -1 while active_transport
    // is null.
    active_transport.store(transport, std::memory_order_release);
    fpga_reset();
    return 0;
}

void fpga_uninit()
{
    // Taking the pointer out in one step means a second call finds null and closes nothing.
    const fpga_transport *transport = active_transport.exchange(nullptr, std::memory_order_acq_rel);
    if (transport)
        transport->close();
}

int fpga_read(uint32_t index, uint32_t *out)
{
    const fpga_transport *transport = active_transport.load(std::memory_order_acquire);
    // The range check guards the unchecked array lookup below: 164 is the last valid index. Index
    // 16, for example, becomes word 32 on Q3 and word 16 on Q5.
    if (index >= FPGA_MAP_ENTRIES || !transport) {
        *out = 0;
        return -1;
    }
    return transport->read(fpga_active_map()[index], out);
}

int fpga_read_repeat(uint32_t index, uint32_t *out, size_t n)
{
    const fpga_transport *transport = active_transport.load(std::memory_order_acquire);
    if (index >= FPGA_MAP_ENTRIES || !transport) {
        std::fill(out, out + n, 0u);
        return -1;
    }
    // The index is translated once, and all n reads hit that same word, not n neighbouring ones.
    return transport->read_repeat(fpga_active_map()[index], out, n);
}

int fpga_write(uint32_t index, uint32_t value)
{
    const fpga_transport *transport = active_transport.load(std::memory_order_acquire);
    if (index >= FPGA_MAP_ENTRIES || !transport)
        return -1;
    return transport->write(fpga_active_map()[index], value);
}

int fpga_write_repeat(uint32_t index, const uint32_t *values, size_t n)
{
    const fpga_transport *transport = active_transport.load(std::memory_order_acquire);
    if (index >= FPGA_MAP_ENTRIES || !transport)
        return -1;
    return transport->write_repeat(fpga_active_map()[index], values, n);
}
