// Register-only runtimes: chains reached for register commands alone (the
// upgrade tool's), with no threads of their own and no entry in the
// created-runtime table.
#include <array>
#include <memory>
#include <mutex>

#include "backend/runtime.h"
#include "device/device.h"

namespace {

constexpr int REGIO_SLOTS = 256;

// Filled on first use; each runtime lives as long as the process. The lock
// makes two first uses of one chain agree on a single runtime.
std::array<backend_runtime *, REGIO_SLOTS> regio_runtimes{};
std::mutex regio_lock;

} // namespace

backend_runtime *get_fake_regio_runtime(int device_id)
{
    if (device_id < 0 || device_id >= REGIO_SLOTS)
        return nullptr;
    std::lock_guard<std::mutex> lock(regio_lock);
    backend_runtime *&slot = regio_runtimes[static_cast<size_t>(device_id)];
    if (slot)
        return slot;
    auto rt = std::make_unique<backend_runtime>();
    rt->device_id = device_id;
    dev_ctrl()->sub_dev_init_fpga(device_id);
    // One byte queue serves as both: the temporary reader that a register
    // read starts feeds the raw reply bytes straight to the reader.
    rt->resp_queue = queue_new(1, 0);
    rt->reg_queue = rt->resp_queue;
    rt->inited.store(1, std::memory_order_release);
    slot = rt.release();
    return slot;
}
