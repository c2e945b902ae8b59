// The logged chip set-up and reset steps, written once for every algorithm:
// address scan, register writes to all chips, ticket mask, cores on and off.
#include "backend/setup_steps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "backend/setup.h"
#include "backend/timings.h"
#include "core/log.h"

namespace
{

using backend_timings::CORE_WRITE_PAUSE;
// The pause as the set-up's debug line names it, in microseconds.
constexpr int CORE_WRITE_PAUSE_US = static_cast<int>(CORE_WRITE_PAUSE.length.count());

// Gives the log name of a step for one algorithm: "get_addr" with the ae plan becomes
// "ChipSetting_get_addr_AE".
std::string step_name(const char *step, const chip_setup_plan &plan)
{
    return std::string("ChipSetting_") + step + "_" + plan.algo;
}

// The one path by which these steps write a chip register. The set-up and reset steps carry on
// whatever it returns; run_set_misc hands the result to its caller.
int write_all_chips(backend_runtime *rt, uint8_t reg, uint32_t value)
{
    reg_cmd cmd{};
    cmd.value = value;
    cmd.flags = 1;
    cmd.chip_addr = 0;
    cmd.reg_addr = reg;
    return set_chip_reg(rt, &cmd);
}

void software_reset(backend_runtime *rt, const chip_setup_plan &plan)
{
    applog(LOG_LEVEL_DEBUG, "software_reset %s %02x\n", step_name("software_reset", plan).c_str(),
           CHIP_REG_SOFTWARE_RESET);
    write_all_chips(rt, CHIP_REG_SOFTWARE_RESET, 1);
}

// Repeats the all-off write core_disable_writes times with a pause after each, four times for
// grin29 and once for ae, then waits once more for the cores to settle.
void close_cores(backend_runtime *rt, const chip_setup_plan &plan)
{
    applog(LOG_LEVEL_DEBUG, "close cores %s\n", step_name("close_cores", plan).c_str());
    for (int i = 0; i < plan.core_disable_writes; ++i) {
        write_all_chips(rt, CHIP_REG_OPEN_CORES, 0);
        sleep_pause(CORE_WRITE_PAUSE);
    }
    sleep_pause(backend_timings::CORES_OFF_SETTLE);
}

void assign_addresses(backend_runtime *rt, const chip_setup_plan &plan)
{
    // chip_addr is sized from chip_num by backend_init_base and emptied by backend_exit_base, so
    // the smaller count keeps the copy within both arrays, and an empty table takes nothing.
    const size_t n = std::min(plan.addresses.size(), rt->chip_addr.size());
    for (size_t i = 0; i < n; ++i)
        rt->chip_addr[i] = plan.addresses[i];
    // A plan without an interval, such as beam's, leaves the -1 that backend_init_base stored.
    if (plan.sets_addr_interval)
        rt->addr_interval.store(plan.addr_interval);
    // Like every register command below, this one sends nothing (and does
    // not pause) while the runtime is not inited.
    set_chipaddr(rt, plan.addresses.data(), static_cast<int>(plan.addresses.size()));
}

void scan_addresses(backend_runtime *rt, const chip_setup_plan &plan)
{
    const std::string name = step_name("get_addr", plan);
    applog(LOG_LEVEL_DEBUG, "get_addr %s chip_no %d\n", name.c_str(), plan.expected_chips);

    // The buffer size and the count passed to sync_get_chip_reg must stay the same number.
    std::vector<reg_reply> replies(static_cast<size_t>(plan.expected_chips));
    int received = 0;
    reg_cmd cmd{};
    cmd.flags = 1;
    cmd.chip_addr = 0;
    cmd.reg_addr = CHIP_REG_GET_ADDR;
    sync_get_chip_reg(rt, &cmd, plan.expected_chips, replies.data(), &received,
                      pause_length_ms(backend_timings::ADDRESS_SCAN_WAIT));
    applog(LOG_LEVEL_NOTICE, "%s detect %d chips", name.c_str(), received);

    // The mask describes this scan only: a chip that stopped answering since
    // the previous set-up must not keep its bit.
    const size_t chips = rt->chip_addr.size();
    // Rounded up as in backend_init_base's allocation: 4 chips need one word, 33 need two.
    const size_t words = (chips + 31) / 32;
    if (rt->chip_bitmask)
        for (size_t w = 0; w < words; ++w)
            rt->chip_bitmask[w].store(0);

    // Turns each reply's address into a position in chip_addr and sets that bit. On a grin29 chain
    // a reply from 0x80 matches index 2, giving mask 0x4. An address not in the table sets no bit.
    for (int i = 0; i < received; ++i) {
        const reg_reply &r = replies[static_cast<size_t>(i)];
        printf("%d chip %d reg %02x addr %02x\n", i, r.chip_addr, r.reg_addr, r.value);
        for (size_t j = 0; j < chips; ++j) {
            if (rt->chip_addr[j] != r.chip_addr)
                continue;
            if (rt->chip_bitmask) {
                rt->chip_bitmask[j / 32].fetch_or(1u << (j % 32));
                printf("detected_chip_bitmask %x\n", rt->chip_bitmask[0].load());
            }
            // The first match must win: entries beyond the plan's addresses still hold 0 and would
            // also match chip address 0.
            break;
        }
    }
    // Counts replies, not mask bits, so a repeated or unknown address makes it larger than the
    // number of bits set.
    rt->detected_chip_num.store(received);
}

void set_ticket_mask(backend_runtime *rt, const chip_setup_plan &plan)
{
    applog(LOG_LEVEL_DEBUG, "ticket_mask %s reg %02x tm %d\n",
           step_name("ticket_mask", plan).c_str(), CHIP_REG_TICKET_MASK,
           static_cast<int>(plan.ticket_mask));
    write_all_chips(rt, CHIP_REG_TICKET_MASK, plan.ticket_mask);
    rt->ticket_mask = static_cast<int32_t>(plan.ticket_mask);
}

void open_cores(backend_runtime *rt, const chip_setup_plan &plan)
{
    applog(LOG_LEVEL_DEBUG, "open_cores %s core %d reg %02x %d\n",
           step_name("open_cores", plan).c_str(), plan.cores_named, CHIP_REG_OPEN_CORES,
           CORE_WRITE_PAUSE_US);
    // Cores come on one more at a time: 0x1, 0x3, 0x7, ...
    for (int k = 0; k < plan.core_enable_writes; ++k) {
        // k = 0 gives 0x1 and k = 4 gives 0x1F. Beam's 32 writes end at k = 31 with all bits set;
        // a shift by 32 or more would be undefined, hence the fixed value.
        const uint32_t bits = k >= 31 ? 0xFFFFFFFFu : (2u << k) - 1;
        write_all_chips(rt, CHIP_REG_OPEN_CORES, bits);
        sleep_pause(CORE_WRITE_PAUSE);
    }
}

} // namespace

// The order matters: the scan looks replies up in the chip_addr table that assign_addresses fills,
// and cores are opened only after the ticket mask has been written.
int run_chip_setup(backend_runtime *rt, const chip_setup_plan &plan)
{
    printf("%s\n", plan.operation);
    software_reset(rt, plan);
    assign_addresses(rt, plan);
    scan_addresses(rt, plan);
    set_ticket_mask(rt, plan);
    if (plan.logs_set_freq)
        applog(LOG_LEVEL_DEBUG, "set_freq\n");
    open_cores(rt, plan);
    rt->freq.store(plan.freq);
    return 0;
}

// backend_exit_base clears inited before its soft reset, so the register writes send nothing
// there, though the pauses in close_cores still run.
int run_chip_softreset(backend_runtime *rt, const chip_setup_plan &plan)
{
    software_reset(rt, plan);
    // With no disable writes, as for beam, the settle pause is skipped too.
    if (plan.core_disable_writes > 0)
        close_cores(rt, plan);
    set_inactive(rt);
    return 0;
}

// The three fastest rates share 0 in bits 15..8 and differ in bits 7 and 6: low bytes 0xC1, 0x41
// and 0x01.
uint32_t misc_value_for_baud(int64_t baud)
{
    // Bits 15..8 carry the FPGA's code for the same rate.
    switch (baud) {
    case 460800:
        return 0x06C1;
    case 921600:
        return 0x02C1;
    case 1562500:
        return 0x01C1;
    case 3125000:
        return 0x00C1;
    case 6250000:
        return 0x0041;
    case 12500000:
        return 0x0001;
    default:
        return 0x1AC1; // 115200
    }
}

// A rate outside the table is not refused: the chips are sent the 115200 value.
int run_set_misc(backend_runtime *rt, const char *algo, int64_t baud)
{
    const uint32_t value = misc_value_for_baud(baud);
    applog(LOG_LEVEL_DEBUG, "misc %s reg %02x\n", (std::string("ChipSetting_misc_") + algo).c_str(),
           CHIP_REG_MISC);
    printf("set_misc value %08x\n", value);
    return write_all_chips(rt, CHIP_REG_MISC, value);
}
