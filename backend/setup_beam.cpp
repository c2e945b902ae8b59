// beam chip set-up and reset: the constants of the shared set-up steps for beam
// chains (one chip per chain).
#include <array>

#include "backend/runtime.h"
#include "backend/setup.h"
#include "backend/setup_steps.h"

namespace
{

constexpr std::array<uint8_t, 1> beam_addresses = {0x00};

constexpr chip_setup_plan beam_plan = {
    .operation = "setup_all_chip_beam",
    .algo = "BEAM",
    .addresses = beam_addresses,
    .sets_addr_interval = false,
    .addr_interval = -1,
    .expected_chips = 1,
    .ticket_mask = 27,
    .logs_set_freq = true,
    .core_enable_writes = 32,
    .cores_named = 32,
    .core_disable_writes = 0,
    .freq = 200,
};

} // namespace

int setup_all_chip_beam(backend_runtime *rt)
{
    return run_chip_setup(rt, beam_plan);
}

int softreset_all_chip_beam(backend_runtime *rt)
{
    return run_chip_softreset(rt, beam_plan);
}

int set_baud_beam(backend_runtime *, int64_t)
{
    return 0; // the chips keep their link speed
}

int get_chip_status_beam(backend_runtime *, uint32_t *)
{
    // These chips have no state of their own to add. Marking every chip good
    // here would hide the dead and silent chips the nonce counters found.
    return 0; // the states chip_speed_test wrote stand
}
