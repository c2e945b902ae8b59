// ae chip set-up and reset: the constants of the shared set-up steps for ae
// chains (two chips per chain, 128 addresses apart).
#include <array>

#include "backend/runtime.h"
#include "backend/setup.h"
#include "backend/setup_steps.h"

namespace
{

constexpr std::array<uint8_t, 2> ae_addresses = {0x00, 0x80};

constexpr chip_setup_plan ae_plan = {
    .operation = "setup_all_chip_ae",
    .algo = "AE",
    .addresses = ae_addresses,
    .sets_addr_interval = true,
    .addr_interval = 128,
    .expected_chips = 2,
    .ticket_mask = 2,
    .logs_set_freq = false,
    .core_enable_writes = 1,
    .cores_named = 1,
    .core_disable_writes = 1,
    .freq = 100,
};

// The chips are given ticket mask 2 and the runtime takes it over from the
// template's 27 (templates.cpp); the monitor's hash-rate estimate counts each
// nonce as 2^ticket_mask hashes, so it is this value that must be right.
// The two differ on purpose: do not make them agree.
static_assert(ae_plan.ticket_mask == 2,
              "ae's set-up ticket mask differs from its template's (27) on purpose");

} // namespace

int setup_all_chip_ae(backend_runtime *rt)
{
    return run_chip_setup(rt, ae_plan);
}

int softreset_all_chip_ae(backend_runtime *rt)
{
    return run_chip_softreset(rt, ae_plan);
}

int set_baud_ae(backend_runtime *rt, int64_t baud)
{
    return run_set_misc(rt, "AE", baud);
}

int get_chip_status_ae(backend_runtime *, uint32_t *)
{
    return 0; // the states chip_speed_test wrote stand
}
