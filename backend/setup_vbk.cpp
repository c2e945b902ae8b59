// vbk chip set-up and reset: the constants of the shared set-up steps for vbk
// chains (four chips per chain, 64 addresses apart).
#include <array>

#include "backend/runtime.h"
#include "backend/setup.h"
#include "backend/setup_steps.h"

namespace
{

constexpr std::array<uint8_t, 4> vbk_addresses = {0x00, 0x40, 0x80, 0xC0};

constexpr chip_setup_plan vbk_plan = {
    .operation = "setup_all_chip_vbk",
    .algo = "VBK",
    .addresses = vbk_addresses,
    .sets_addr_interval = true,
    .addr_interval = 64,
    .expected_chips = 4,
    .ticket_mask = 27,
    .logs_set_freq = false,
    .core_enable_writes = 4,
    .cores_named = 4,
    .core_disable_writes = 4,
    .freq = 100,
};

} // namespace

int setup_all_chip_vbk(backend_runtime *rt)
{
    return run_chip_setup(rt, vbk_plan);
}

int softreset_all_chip_vbk(backend_runtime *rt)
{
    return run_chip_softreset(rt, vbk_plan);
}

int set_baud_vbk(backend_runtime *rt, int64_t baud)
{
    return run_set_misc(rt, "VBK", baud);
}

int get_chip_status_vbk(backend_runtime *, uint32_t *)
{
    return 0; // the states chip_speed_test wrote stand
}
