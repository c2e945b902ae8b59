// Copies the figures of one scrape out of the daemon's records. Each
// record is read the way the API reads it: the monitor's status records by
// whole copies under their own lock, the pool flags under the pool's test
// lock, the current pool under its lock, counters as atomics. No two locks
// are held at once and nothing is formatted while one is held.
#include "api/metrics_snapshot.h"

#include <bit>
#include <sys/sysinfo.h>

#include "backend/runtime.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/version.h"
#include "monitor/monitor.h"
#include "monitor/monitor_status.h"

namespace
{

metrics_chain read_chain(backend_runtime *rt, const monitor_status &st)
{
    metrics_chain c;
    c.chain = rt->device_id;
    c.rate_5s = st.rate_5s;
    c.rate_avg = st.rate_avg;
    c.rate_theory = st.rate_theory;
    c.nonces = rt->nonces_found.load(std::memory_order_relaxed);
    c.hardware_errors = st.errors > 0 ? static_cast<uint64_t>(st.errors) : 0;
    c.chips = rt->chip_num > 0 ? rt->chip_num : 0;
    c.chips_detected = rt->detected_chip_num.load(std::memory_order_relaxed);
    c.chip.resize(static_cast<size_t>(c.chips));
    // The chip bitmask is written by the chain's set-up and is read only
    // once the chain mines (the set-up sets the flag with release after it).
    if (rt->mining.load(std::memory_order_acquire) && rt->chip_bitmask) {
        for (int i = 0; i < c.chips; i++) {
            uint32_t word = rt->chip_bitmask[static_cast<size_t>(i / 32)].load();
            bool alive = (word >> (i % 32) & 1u) != 0;
            c.chip[static_cast<size_t>(i)].alive = alive;
            c.chips_alive += alive ? 1 : 0;
        }
    }
    int temps = std::min({st.temp_count, c.chips, MONITOR_MAX_CHIPS});
    for (int i = 0; i < temps; i++) {
        metrics_chip &chip = c.chip[static_cast<size_t>(i)];
        chip.has_temperature = true;
        chip.temp_local = st.temp_local[static_cast<size_t>(i)];
        chip.temp_remote = st.temp_remote[static_cast<size_t>(i)];
    }
    return c;
}

double uptime_now()
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return 0;
    long since = info.uptime - total_tv_start_sys.load();
    return since > 0 ? static_cast<double>(since) : 0;
}

} // namespace

metrics_snapshot metrics_collect()
{
    metrics_snapshot s;
    s.version = PROGRAM_VERSION;
    s.revision = build_revision();
    s.algorithm = opt_algo >= 0 && opt_algo < ALGO_COUNT ? algo_names[opt_algo] : "";
    s.uptime_seconds = uptime_now();

    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    for (int i = 0; i < count; i++) {
        monitor_status st;
        if (table[i] && read_status_from_monitor(&st, table[i]) == 0)
            s.chains.push_back(read_chain(table[i], st));
    }

    monitor_system_status sys;
    read_system_status_from_monitor(&sys);
    int fans = std::clamp(sys.fan_count, 0, MONITOR_MAX_FANS);
    s.fan_rpm.assign(sys.fan_speed.begin(), sys.fan_speed.begin() + fans);
    s.fan_duty = monitor_fan_duty.load();
    s.stale_dropped = total_stale.load();

    pool *current = get_current_pool();
    for (size_t i = 0; i < pools.size(); i++) {
        pool *p = pools[i].get();
        metrics_pool m;
        m.index = static_cast<int>(i);
        m.url = p->rpc_url; // written only before the pool threads start
        m.up = !pool_tget(p, POOL_FLAG_IDLE);
        m.active = p == current;
        m.accepted = p->accepted.load();
        m.rejected = p->rejected.load();
        int stale = p->stale_shares.load();
        m.stale = stale > 0 ? static_cast<uint64_t>(stale) : 0;
        m.difficulty = p->share_difficulty.load();
        m.connections = p->connections.load();
        m.failovers = p->failovers.load();
        s.pools.push_back(std::move(m));
    }
    s.process = metrics_read_process();
    return s;
}
