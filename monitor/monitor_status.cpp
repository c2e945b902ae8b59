// Storage of the monitor's per-chain status records (see monitor_status.h).
#include "monitor/monitor_status.h"

#include <mutex>

#include "backend/runtime.h"

namespace {

std::mutex status_lock;
// Indexed directly by device_id, so an index must pass valid_chain_id() first. Record 0 is also
// where the machine's fan figures are read from.
std::array<monitor_status, MONITOR_MAX_CHAINS> status_records;

bool valid_chain_id(int device_id)
{
    return device_id >= 0 && device_id < MONITOR_MAX_CHAINS;
}

} // namespace

int read_status_from_monitor(monitor_status *buffer, const backend_runtime *runtime)
{
    if (buffer == nullptr || runtime == nullptr || !valid_chain_id(runtime->device_id))
        return -1;
    std::lock_guard<std::mutex> guard(status_lock);
    *buffer = status_records[runtime->device_id];
    return 0;
}

void read_system_status_from_monitor(monitor_system_status *out)
{
    if (out == nullptr)
        return;
    int count = 0;
    // The table is fetched before the status lock is taken, which keeps this call out of the
    // critical section.
    backend_runtime **table = get_all_created_runtime(&count);
    monitor_system_status sys;
    std::lock_guard<std::mutex> guard(status_lock);
    // Fan figures are taken once from record 0, not summed, and are reported even when the table
    // is empty.
    sys.fan_count = status_records[0].fan_count;
    sys.fan_speed = status_records[0].fan_speed;
    for (int i = 0; i < count; i++) {
        if (table[i] == nullptr || !valid_chain_id(table[i]->device_id))
            continue;
        const monitor_status &st = status_records[table[i]->device_id];
        sys.chain_num++;
        sys.rate_5s += st.rate_5s;
        sys.rate_avg += st.rate_avg;
        sys.rate_theory += st.rate_theory;
        sys.errors += st.errors;
    }
    *out = sys;
}

void monitor_status_update(int device_id, const std::function<void(monitor_status &)> &fn)
{
    if (!valid_chain_id(device_id))
        return;
    std::lock_guard<std::mutex> guard(status_lock);
    // The mutex is not recursive: fn must not call the read, update or reset functions here, or
    // the thread would lock it twice.
    fn(status_records[device_id]);
}

void monitor_status_reset()
{
    std::lock_guard<std::mutex> guard(status_lock);
    status_records.fill(monitor_status{});
}
