// The chain link speed: finding the speed the chips power up with, and
// moving chips and host side together to another one.
#include <array>
#include <chrono>
#include <thread>

#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "backend/timings.h"
#include "core/log.h"
#include "device/device.h"

namespace
{

// Tried in this order; the first at which a chip answers is kept.
constexpr std::array<int, 7> DETECT_RATES = {115200,  460800,  921600,  1562500,
                                             3125000, 6250000, 12500000};

} // namespace

int auto_set_host_side_baud()
{
    int n = 0;
    backend_runtime **created = get_all_created_runtime(&n);
    backend_runtime *first = n > 0 ? created[0] : nullptr;
    for (int rate : DETECT_RATES) {
        dev_ctrl()->dev_config_fpga(rate);
        // A missing or not yet inited runtime sends nothing and counts no chips.
        if (ping_allchip(first) >= 1) {
            applog(LOG_LEVEL_DEBUG, "chip baud detected as %d", rate);
            return 0;
        }
    }
    applog(LOG_LEVEL_ERR, "chip baud detected fail");
    return -1;
}

// The chips first: once the host side moves, chips still at the old speed
// no longer understand anything.
int set_baud(int64_t baud)
{
    int n = 0;
    backend_runtime **created = get_all_created_runtime(&n);
    for (int i = 0; i < n; ++i) {
        if (created[i]->set_baud)
            created[i]->set_baud(created[i], baud);
        sleep_pause(backend_timings::BAUD_SWITCH_PAUSE);
    }
    dev_ctrl()->dev_config_fpga(static_cast<int>(baud));
    sleep_pause(backend_timings::BAUD_SWITCH_PAUSE);
    return 0;
}
