// The service manager's view of the daemon (see service_notify.h). Design:
// one detached thread, started at READY, wakes every quarter of the
// watchdog interval (or every STATUS_PERIOD without a watchdog). Each round
// it sends the status line when it changed and a keep-alive only when the
// work generator and every chain's receive loop ran within half the
// interval (core/liveness.h). A wedged mining path therefore goes without
// keep-alives for at least half an interval before the manager's deadline,
// and the manager restarts the daemon. The thread reads only atomics, the
// monitor's status copies and the current pool; it never touches the chips.
#include "monitor/service_notify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <systemd/sd-daemon.h>

#include "backend/runtime.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/stats.h"
#include "monitor/monitor_status.h"

namespace
{

using steady = std::chrono::steady_clock;

// How often the status line is refreshed when there is no watchdog: often
// enough that `systemctl status` is current, rare enough to cost nothing.
constexpr auto STATUS_PERIOD = std::chrono::seconds(5);

// Written by service_notify_starting on the main thread before the keeper
// thread exists; read-only afterwards.
bool enabled = false;
steady::duration watchdog_interval{0}; // zero: the manager wants no keep-alives

void notify(const std::string &message)
{
    if (int rc = sd_notify(0, message.c_str()); rc < 0)
        applog(LOG_LEVEL_WARNING, "service manager notification failed (%d)", rc);
}

// The hottest chip any chain reported, or a negative number before the
// first reading (a chip's 0 is no reading).
float hottest_chip()
{
    float hottest = -1;
    int count = 0;
    backend_runtime **runtimes = get_all_created_runtime(&count);
    for (int k = 0; runtimes && k < count; k++) {
        monitor_status st;
        if (read_status_from_monitor(&st, runtimes[k]) != 0)
            continue;
        const auto n = static_cast<size_t>(std::clamp(st.temp_count, 0, MONITOR_MAX_CHIPS));
        for (size_t i = 0; i < n; i++)
            hottest = std::max({hottest, st.temp_local[i], st.temp_remote[i]});
    }
    return hottest > 0 ? hottest : -1;
}

std::string status_line()
{
    const unsigned long long accepted = total_accepted.load(std::memory_order_relaxed);
    char temp[48];
    if (const float t = hottest_chip(); t > 0)
        snprintf(temp, sizeof temp, "hottest chip %.0f C", static_cast<double>(t));
    else
        snprintf(temp, sizeof temp, "no chip temperature yet");

    pool *p = get_current_pool();
    bool usable = false;
    if (p) {
        std::lock_guard<std::mutex> lock(p->pool_test_lock);
        usable = !p->idle;
    }
    std::string line;
    char text[160];
    if (p && usable) {
        // rpc_url is fixed once the pools are checked; the API's pool report
        // shows the same text.
        snprintf(text, sizeof text, ": %llu accepted, %s", accepted, temp);
        line = "Mining on " + p->rpc_url + text;
    } else {
        snprintf(text, sizeof text, "No pool usable, waiting for one: %llu accepted, %s", accepted,
                 temp);
        line = text;
    }
    return "STATUS=" + line;
}

void keeper_thread()
{
    const bool watchdog = watchdog_interval.count() > 0;
    const steady::duration period =
        watchdog ? watchdog_interval / 4 : steady::duration(STATUS_PERIOD);
    const steady::duration max_age = watchdog_interval / 2;
    std::string last_status;
    bool withheld = false;
    for (;;) {
        if (std::string status = status_line(); status != last_status) {
            notify(status);
            last_status = std::move(status);
        }
        if (watchdog) {
            std::string stale;
            if (liveness_recent(max_age, &stale)) {
                notify("WATCHDOG=1");
                if (withheld)
                    applog(LOG_LEVEL_NOTICE,
                           "mining path moving again: watchdog keep-alives resumed");
                withheld = false;
            } else if (!withheld) {
                applog(LOG_LEVEL_ERR, "mining path stalled (%s): watchdog keep-alives withheld",
                       stale.c_str());
                withheld = true;
            }
        }
        // A fixed round: the keep-alives must arrive well inside the
        // manager's interval, and nothing else wakes this thread.
        std::this_thread::sleep_for(period);
    }
}

} // namespace

void service_notify_starting()
{
    const char *socket = getenv("NOTIFY_SOCKET");
    if (!socket || !*socket)
        return;
    enabled = true;
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        watchdog_interval = std::chrono::microseconds(usec);
        applog(LOG_LEVEL_NOTICE, "service watchdog: keep-alives every %.1f s while mining",
               static_cast<double>(usec) / 4e6);
    }
    notify("STATUS=Bringing up the hash boards");
}

void service_notify_waiting_for_pool()
{
    if (enabled)
        notify("STATUS=Chains up, waiting for a pool to log in");
}

void service_notify_ready()
{
    if (!enabled)
        return;
    notify("READY=1\n" + status_line());
    try {
        std::thread(keeper_thread).detach();
    } catch (const std::system_error &e) {
        applog(LOG_LEVEL_ERR, "service notification thread create failed: %s", e.what());
    }
}
