// talvern-upgrade: wakes the PIC controller of every hash board and writes
// two firmware images into the chips of every chain, one upgrade thread per
// chain, all in parallel. Any failed step ends the process with status 255.
//
// Threads: main; per chain one heart-beat thread and one upgrade thread.
// main reads both images whole before any thread starts; the plan and the
// images are only read from then on.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "device/device.h"
#include "hal/board_lock.h"
#include "hal/hal_print.h"
#include "hal/i2c.h"
#include "hal/platform.h"
#include "upgrade/heart_beat.h"
#include "upgrade/pic.h"
#include "upgrade/timings.h"
#include "upgrade/upgrade.h"

namespace
{

// 8-bit bus addresses of the boards' PIC controllers, by chain id.
constexpr std::array<uint8_t, 4> i2c_slave_addr_t = {0xA0, 0xA2, 0xA4, 0xA6};
constexpr std::array<int, 10> DIVIDER_TABLE_RATES = {115200,  115740,  446429,  460800,  921600,
                                                     1041666, 1562500, 3125000, 6250000, 12500000};

void read_images(const upgrade_options &opt, upgrade_plan *plan)
{
    const int start = opt.mode == upgrade_mode::func ? FUNC_START_PAGE : BOOT_START_PAGE;
    plan->erase_sector = opt.mode == upgrade_mode::func ? FUNC_ERASE_SECTOR : BOOT_ERASE_SECTOR;
    for (size_t i = 0; i < plan->image.size(); ++i) {
        // The same file given twice has one backup, holding it once.
        const bool backup = opt.opt_backup && !(i == 1 && opt.backup[1] == opt.backup[0]);
        if (upgrade_read_bitfile(opt.bitfile[i], opt.backup[i], backup, start, &plan->image[i]) !=
            0)
            upgrade_fatal(1, 853);
    }
    // Each image occupies its header page and every content frame sent.
    plan->sector_count =
        upgrade_sector_count(bitfile_frames_sent(plan->image[0].content.size()) + 1,
                             bitfile_frames_sent(plan->image[1].content.size()) + 1);
}

// Wakes the board's PIC: reset, start of its application, heart beat,
// DC-DC converter on while the chain is held in reset. Returns the sum of
// the three wake-up results (1 each on success).
int wake_board(int index, int chain_id, std::thread *beat)
{
    if (chain_id < 0 || chain_id >= static_cast<int>(i2c_slave_addr_t.size())) {
        hal_print("chainid %d has no PIC slave address\n", chain_id);
        return 0;
    }
    const uint8_t address = i2c_slave_addr_t[static_cast<size_t>(chain_id)];
    const iic description = {static_cast<uint32_t>(chain_id), 0, static_cast<uint8_t>(address >> 4),
                             static_cast<uint8_t>(address >> 1 & 7)};
    const int handle = iic_init(&description);
    hal_print("chainid %d slave high = %02x, slave low = %02x, i2c_fd %02x\n", chain_id,
              description.slave_high, description.slave_low, handle);
    upgrade_pause(upgrade_timing::PIC_OPEN_SETTLE);
    int woken = reset_PIC16F1704_pic(handle);
    woken += jump_from_loader_to_app_PIC16F1704(handle);
    if (!heart_beat_start(beat, index, handle))
        applog(LOG_LEVEL_ERR, "heart beat thread of chain %d not started", index);
    chain_reset_low(chain_id);
    upgrade_pause(upgrade_timing::RESET_BEFORE_DC_DC);
    woken += enable_PIC16F1704_dc_dc(handle, 1);
    upgrade_pause(upgrade_timing::DC_DC_SETTLE);
    chain_reset_high(chain_id);
    return woken;
}

} // namespace

int main(int argc, char **argv)
{
    upgrade_platform platform;
    upgrade_init_chip_configs(&platform);
    upgrade_options opt;
    if (int status = upgrade_parse_options(argc, argv, &opt); status != 0)
        return status;
    if (opt.help_shown)
        return 0;
    upgrade_timings_init();
    if (opt.chip_no > UPGRADE_ADDRESSABLE_CHIPS) {
        applog(LOG_LEVEL_ERR,
               "chip_no %d: a chain has %d chip addresses, more chips cannot be told apart",
               opt.chip_no, UPGRADE_ADDRESSABLE_CHIPS);
        return 255;
    }

    upgrade_plan plan;
    read_images(opt, &plan);

    // A mining daemon (or another upgrade) on this board would have its
    // chains rebooted into update mode under it.
    if (std::string error; !board_lock_acquire(error)) {
        applog(LOG_LEVEL_ERR, "%s", error.c_str());
        return 1;
    }

    const device_ops *ops = platform.ops;
    // A platform that does not come up has no chains to count.
    const int count = ops->dev_init_fpga() == 0 ? ops->scan_miner_device_fpga() : 0;
    if (count <= 0) {
        applog(LOG_LEVEL_WARNING, "query_device_num no device found %d", count);
        return 255;
    }
    applog(LOG_LEVEL_NOTICE, "query_device_num %d", count);
    platform.chain_count = std::min(count, UPGRADE_MAX_CHAINS);
    upgrade_alloc_mem(&platform, platform.chain_count, opt.chip_no);

    printf("baudrate\tdivide\n");
    for (int rate : DIVIDER_TABLE_RATES)
        printf("%d    \t%08x\n", rate, upgrade_chip_divider(rate));
    fflush(stdout);

    std::vector<upgrade_thread_arg> args(static_cast<size_t>(platform.chain_count));
    std::vector<std::thread> beats(args.size());
    speed_gate_init(platform.chain_count);
    int previous_thread = 0; // 0: the previous chain's thread started
    for (int i = 0; i < platform.chain_count; ++i) {
        upgrade_thread_arg &arg = args[static_cast<size_t>(i)];
        arg.index = i;
        arg.chain = &platform.chains[static_cast<size_t>(i)];
        arg.platform = &platform;
        arg.plan = &plan;
        const int chain_id = ops->convert_offset_to_chain_id(i);
        const int woken = wake_board(i, chain_id, &beats[static_cast<size_t>(i)]);
        if (woken + previous_thread != 3)
            applog(LOG_LEVEL_ERR, "pic init failed, err:%d!!!", woken + previous_thread);
        upgrade_pause(upgrade_timing::BOARD_POWER_ON);
        try {
            arg.thread = std::thread(do_upgrade_in_thread, &arg);
            previous_thread = 0;
        } catch (const std::system_error &) {
            applog(LOG_LEVEL_ERR, "upgrade thread of chain %d not started", i);
            speed_gate_drop(i);
            previous_thread = -1;
        }
    }

    applog(LOG_LEVEL_NOTICE, "wait upgrade thread complete...");
    bool all_joined = true;
    for (upgrade_thread_arg &arg : args) {
        if (!arg.thread.joinable()) {
            all_joined = false;
            continue;
        }
        arg.thread.join();
    }
    heart_beat_stop_all();
    for (std::thread &beat : beats)
        if (beat.joinable())
            beat.join();
    if (!all_joined) {
        printf("thread is not exit...\n");
        fflush(stdout);
        return 255;
    }
    applog(LOG_LEVEL_NOTICE, "upgrade bitfiles complete");
    return 0;
}
