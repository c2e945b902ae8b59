// grin29 chip set-up and reset: the constants of the shared set-up steps for
// grin29 chains (four chips per chain, 64 addresses apart).
#include <array>

#include "backend/runtime.h"
#include "backend/setup.h"
#include "backend/setup_steps.h"

namespace
{

constexpr std::array<uint8_t, 4> grin29_addresses = {0x00, 0x40, 0x80, 0xC0};

constexpr chip_setup_plan grin29_plan = {
    .operation = "setup_all_chip_grin29",
    .algo = "GRIN29",
    .addresses = grin29_addresses,
    .sets_addr_interval = true,
    .addr_interval = 64,
    .expected_chips = 4,
    .ticket_mask = 32,
    .logs_set_freq = false,
    .core_enable_writes = 4,
    .cores_named = 4,
    .core_disable_writes = 4,
    .freq = 100,
};

} // namespace

int setup_all_chip_grin29(backend_runtime *rt)
{
    return run_chip_setup(rt, grin29_plan);
}

int softreset_all_chip_grin29(backend_runtime *rt)
{
    return run_chip_softreset(rt, grin29_plan);
}

int set_baud_grin29(backend_runtime *, int64_t)
{
    return 0; // the chips keep their link speed
}

int get_chip_status_grin29(backend_runtime *, uint32_t *)
{
    // These chips have no state of their own to add. Marking every chip good
    // here would hide the dead and silent chips the nonce counters found.
    return 0; // the states chip_speed_test wrote stand
}
