// The upgrade of one chain, step by step, and the one way out of a failed
// step: upgrade_fatal ends the whole process with status 255.
#include <cstdio>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/log.h"
#include "core/thread.h"
#include "device/device.h"
#include "upgrade/timings.h"
#include "upgrade/upgrade.h"

namespace
{

long kernel_tid()
{
    return static_cast<long>(syscall(SYS_gettid));
}

void check(int result, int step)
{
    if (result != 0)
        upgrade_fatal(result, step);
}

} // namespace

void upgrade_fatal(int code, int step)
{
    // The chips of a chain that got into update mode stay there (and the
    // links at the last speed set) until a later run or a power cycle.
    if (int left = chains_in_update_mode.load(std::memory_order_relaxed); left > 0)
        applog(LOG_LEVEL_ERR, "%d chain(s) left in update mode: run the upgrade again", left);
    printf("%s(%i) : Upgrade error %d pid %d tid %ld\n", "talvern-upgrade", step, code,
           static_cast<int>(getpid()), kernel_tid());
    fflush(stdout);
    fflush(stderr);
    // Other threads are still using the shared state; leaving without
    // running destructors under them is the only clean way out.
    _exit(255);
}

void do_upgrade_in_thread(upgrade_thread_arg *arg)
{
    name_thread("upgrade", arg->index);
    arg->tid = kernel_tid();
    upgrade_chain *chain = arg->chain;
    const upgrade_plan *plan = arg->plan;
    applog(LOG_LEVEL_NOTICE, "%s tid %lu, devid %d addr %d chipno %d", "do_upgrade_in_thread",
           static_cast<unsigned long>(arg->tid), chain->devid, chain->addr_interval, chain->chipno);

    // The link speed is shared by every chain: probe, update mode and the
    // switch to the working speed run while no other chain talks.
    speed_gate_enter(arg->index);
    check(upgrade_check_baud(chain), 708);
    check(upgrade_set_update_mode(chain), 719);
    check(upgrade_set_chips_baud(chain, UPGRADE_TARGET_BAUD), 720);
    speed_gate_leave(arg->index);
    speed_gate_wait_all_switched();

    check(upgrade_read_temperature(chain), 722);
    check(upgrade_set_update_protect(chain, UPGRADE_ALL_CHIPS, false), 725);
    check(upgrade_erase_flash(chain, plan->erase_sector, plan->sector_count), 726);
    // Image 1 to the even positions: the odd ones are protected meanwhile;
    // then image 2 to the odd ones. Every position of the chain, not only
    // the first four: an unprotected chip would take both images.
    check(upgrade_set_parity_protect(chain, 1, true), 733);
    check(download_bitfile(plan->image[0], arg->platform->ops, chain), 735);
    check(upgrade_set_parity_protect(chain, 0, true), 739);
    check(upgrade_set_parity_protect(chain, 1, false), 743);
    check(download_bitfile(plan->image[1], arg->platform->ops, chain), 746);
    upgrade_pause(upgrade_timing::LAST_PAGE_WRITE);
    check(upgrade_set_update_protect(chain, UPGRADE_ALL_CHIPS, true), 749);
    check(upgrade_get_update_crc_status(chain), 750);
    upgrade_reboot_chips_together(chain, 0);
}

// The slower flow at 921600 without the temperature read; kept for boards
// whose links do not hold the working speed. The tool does not call it.
void do_upgrade(const upgrade_plan *plan, upgrade_platform *platform, upgrade_chain *chain)
{
    check(upgrade_check_baud(chain), 656);
    check(upgrade_set_update_mode(chain), 657);
    check(upgrade_set_chips_baud(chain, 921600), 658);
    check(upgrade_set_update_protect(chain, UPGRADE_ALL_CHIPS, false), 661);
    check(upgrade_erase_flash(chain, plan->erase_sector, plan->sector_count), 662);
    check(upgrade_set_parity_protect(chain, 1, true), 669);
    check(download_bitfile(plan->image[0], platform->ops, chain), 672);
    check(upgrade_set_parity_protect(chain, 0, true), 677);
    check(upgrade_set_parity_protect(chain, 1, false), 681);
    check(download_bitfile(plan->image[1], platform->ops, chain), 684);
    upgrade_pause(upgrade_timing::LAST_PAGE_WRITE_SLOW);
    check(upgrade_set_update_protect(chain, UPGRADE_ALL_CHIPS, true), 687);
    check(upgrade_get_update_crc_status(chain), 688);
    check(upgrade_reboot_chips(chain, 0), 689);
    applog(LOG_LEVEL_NOTICE, "%s use_secotrs=%d complete", "do_upgrade", plan->sector_count);
}

void upgrade_init_chip_configs(upgrade_platform *platform)
{
    platform->ops = dev_ctrl();
    platform->chain_count = UPGRADE_MAX_CHAINS;
    for (int i = 0; i < UPGRADE_MAX_CHAINS; ++i) {
        upgrade_chain &chain = platform->chains[static_cast<size_t>(i)];
        chain = upgrade_chain{};
        chain.devid = i;
        chain.chipno = UPGRADE_DEFAULT_CHIPS;
    }
}

void upgrade_alloc_mem(upgrade_platform *platform, int count, int chip_no)
{
    for (int i = 0; i < count && i < UPGRADE_MAX_CHAINS; ++i) {
        upgrade_chain &chain = platform->chains[static_cast<size_t>(i)];
        chain.chipno = chip_no;
        chain.addr_interval = 256 / chip_no;
        chain.chip_addr.resize(static_cast<size_t>(chip_no));
        for (int k = 0; k < chip_no; ++k)
            chain.chip_addr[static_cast<size_t>(k)] = static_cast<uint8_t>(k * chain.addr_interval);
        chain.detected_bitmask.assign(static_cast<size_t>((chip_no + 31) / 32), 0);
        chain.detected_count = 0;
    }
}
