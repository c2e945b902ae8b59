// talvern: the mining daemon. main() runs the start-up steps in their fixed
// order; each step runs only when the ones before it succeeded.

#include <cstdio>
#include <string>
#include <unistd.h>

#include "api/api.h"
#include "api/metrics.h"
#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stats.h"
#include "core/test_timing.h"
#include "core/version.h"
#include "device/device.h"
#include "hal/board_lock.h"
#include "hal/fpga.h"
#include "hal/platform.h"
#include "monitor/monitor.h"
#include "monitor/service_notify.h"
#include "pool/frontend.h"
#include "pool/startup_pools.h"

namespace {

// Without its register window the daemon can neither mine nor report:
// it says so once and ends with 1, so that a service manager restarts it,
// instead of logging every failed send for ever.
void on_register_window_lost()
{
    applog(LOG_LEVEL_ERR, "FPGA register window lost, exiting");
    proper_exit(1);
}

// Steps 9 to 17: the device layer, the chains and their chips.
int start_chains()
{
    // A second daemon on the same board would re-initialise the chains
    // under the first one and read its answers: the board is taken first.
    if (std::string error; !board_lock_acquire(error)) {
        applog(LOG_LEVEL_ERR, "%s, exiting", error.c_str());
        return 1;
    }
    fpga_set_lost_handler(on_register_window_lost);
    if (int rc = dev_ctrl()->dev_init_fpga(); rc != 0) {
        applog(LOG_LEVEL_ERR, "device layer init failed (%d), exiting", rc);
        return 1;
    }
    g_device_no = query_device_num();
    if (g_device_no <= 0) {
        // No board is a failure, not a normal end: a service manager must
        // see it.
        applog(LOG_LEVEL_WARNING, "query_device_num error code %d and then exit\n", g_device_no);
        return 1;
    }

    gRuntime.assign(static_cast<size_t>(g_device_no), nullptr);
    if (opt_version_path)
        read_version_file();
    else
        make_fake_version(opt_algo);

    unsigned hw = static_cast<unsigned>(get_hardware_version());
    printf("TALVERN Version = 0x%04X %s\n", hw & 0xFFFF, build_text().c_str());
    fflush(stdout);
    set_miner_version(hw);

    applog(LOG_LEVEL_NOTICE, "miner thread with %d backend runtime created pid %d", g_device_no,
           static_cast<int>(getpid()));

    setStartTimePoint();
    miner_monitor_init();
    dravenor_register_status_monitor();

    for (int k = 0; k < g_device_no; k++) {
        backend_runtime *rt = runtime_ctrl(opt_algo);
        gRuntime[static_cast<size_t>(k)] = rt;
        redirect_nonce_output(gRuntime[0], rt); // every chain answers into chain 0's queue
        if (int rc = rt->backend_init(rt, k); rc != 0) {
            applog(LOG_LEVEL_ERR, "chain %d backend_init failed (%d), exiting", k, rc);
            return 1;
        }
    }

    feRutime = set_frontend_runtime_type(opt_algo);
    liveness_init(g_device_no);

    if (auto_set_host_side_baud() != 0)
        return -1;
    set_baud(3125000);

    for (backend_runtime *rt : gRuntime)
        rt->start_mining(rt);
    return 0;
}

// Steps 18 to 31: the pool side. Ends only when the work generator does.
int start_pools()
{
    startup_init_pool_locks();
    startup_install_sigint();
    startup_bind_cpus();
    startup_open_syslog();

    if (startup_alloc_threads() != 0)
        return 1;
    startup_set_first_pool();
    if (startup_start_stratum_threads() != 0)
        return 1;
    service_notify_waiting_for_pool();
    startup_wait_for_pools();
    if (startup_start_watchpool() != 0)
        return 1;
    if (startup_start_api() != 0)
        return 1;
    if (startup_start_metrics() != 0)
        return 1;
    if (startup_start_work_generator() != 0)
        return 1;
    if (startup_start_nonce_submitter() != 0)
        return 1;
    miner_monitor_start();
    // The chains mine and a pool logged in (startup_wait_for_pools ends the
    // daemon when none does).
    service_notify_ready();
    return startup_join_work_generator();
}

} // namespace

int main(int argc, char *argv[])
{
    startup_read_options(argc, argv); // steps 1-3
    startup_check_pools();            // steps 4-6
    startup_detach();                 // steps 7-8
    // Read here, before any thread starts, so a test setting is logged
    // once at the top of the log.
    test_timing_settings();
    service_notify_starting();

    int rc = start_chains(); // steps 9-17
    if (rc == 0)
        rc = start_pools(); // steps 18-31
    // The chains' and the pools' threads may still be running: end without
    // tearing down what they use.
    proper_exit(rc);
}
