// Share accounting: accepted, rejected and stale counts with their difficulty
// sums, globally and per pool, the reject-reason history and the time points.
#include "core/stats.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/sysinfo.h>

#include "core/log.h"
#include "core/pool.h"

// The 64-bit counters and sums are read by other threads without a lock; on
// the 32-bit controller they must still be single atomic instructions.
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<double>::is_always_lock_free);

// Process-wide totals beside the per-pool counts: share_result raises both together and zero_stats
// puts both back to their start values. Readers load each one separately, so they can see a count
// that is already raised while its difficulty sum is not.
std::atomic<uint64_t> total_accepted{0}, total_rejected{0};
std::atomic<double> total_diff_accepted{0}, total_diff_rejected{0};
std::atomic<uint64_t> total_stale{0};
std::atomic<double> total_diff_stale{0};
std::atomic<uint64_t> total_diff1{0};
std::atomic<int> total_go{0};
std::atomic<int> total_ro{0};
std::atomic<uint64_t> total_getworks{0};
std::atomic<int> local_work{0};
std::atomic<int> found_blocks{0}, new_blocks{0};
std::atomic<uint64_t> total_discarded{0};
std::atomic<double> total_mhashes_done{0}, new_total_mhashes_done{0};
std::atomic<double> total_secs{1.0}, new_total_secs{1.0};
std::atomic<uint64_t> best_diff{0};
std::string best_share = "0";
std::atomic<long> total_tv_start_sys{0}, total_tv_end_sys{0};
std::atomic<int> g_max_temp{0}, g_max_fan{0};
std::atomic<int64_t> last_getwork{0};

std::mutex stats_lock;

// Maps a reason's text to its count, stored as the raw bytes of an int. The counter beside it
// holds the number of distinct reasons, not of rejected shares.
strmap reject_reason_map;
int reject_reason_counter = 0;

namespace
{

// The history is counted after stats_lock is released, and two stratum
// threads can both be handling a reply around a pool switch, so it has a
// lock of its own. Taken before applog_lock, never inside it.
std::mutex reject_reason_lock;

// On failure out is left untouched and errno still tells the cause, so callers must supply their
// own fallback.
bool uptime_seconds(long &out)
{
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return false;
    out = info.uptime;
    return true;
}

// Gives seconds since boot, or seconds since 1970 if sysinfo fails. The two scales differ, so time
// points can be subtracted only when both came from the same source.
long uptime_or_wallclock_logged()
{
    long up;
    if (uptime_seconds(up))
        return up;
    // Copied first, because the calls that follow may overwrite errno.
    int e = errno;
    applog(LOG_LEVEL_INFO, "Failed to get sysinfo, errno:%u, reason:%s\n", e, strerror(e));
    return static_cast<long>(time(nullptr));
}

} // namespace

// Books one pool reply and returns 1 for accepted and rejected shares alike, so the result does
// not tell them apart.
int share_result(int accepted, job_work * /*work*/, const char *reason, pool *p)
{
    {
        std::lock_guard<std::mutex> lock(stats_lock);
        // Read once, so that the pool's sum and the global sum grow by the same amount even if the
        // pool's difficulty changes meanwhile.
        double d = p->share_difficulty.load(std::memory_order_relaxed);
        if (accepted) {
            p->accepted++;
            total_accepted++;
            p->diff_accepted += d;
            total_diff_accepted += d;
            p->last_share_diff = d;
            p->last_share_time = static_cast<int64_t>(time(nullptr));
            return 1;
        }
        p->rejected++;
        total_rejected++;
        p->diff_rejected += d;
        total_diff_rejected += d;
    }
    // A null reason is counted under the text "NULL", since a std::string key cannot be built from
    // a null pointer.
    const char *text = reason ? reason : "NULL";
    reject_reason_history_update(text);
    applog(LOG_LEVEL_WARNING, "reject reason: %s", text);
    return 1;
}

void reject_reason_history_update(const char *reason)
{
    std::lock_guard<std::mutex> history(reject_reason_lock);
    if (reject_reason_counter >= REJECT_REASONS_MAX) {
        applog(LOG_LEVEL_DEBUG, "only support %d reject reasons", reject_reason_counter);
        return;
    }
    // A zero counter means a fresh history: leftover entries go, so that map and counter start in
    // step.
    if (reject_reason_counter == 0) {
        applog(LOG_LEVEL_NOTICE, "reject reason init %d", reject_reason_counter);
        strmap_clear(reject_reason_map);
    }
    std::string key(reason);
    // A known reason is raised in place and the counter stays as it is: a stored 2 becomes 3.
    // memcpy is used because the bytes are not an int object.
    if (std::vector<uint8_t> *v = strmap_get(reject_reason_map, key)) {
        int count;
        memcpy(&count, v->data(), sizeof count);
        count++;
        memcpy(v->data(), &count, sizeof count);
        return;
    }
    int one = 1;
    // Only a successful insert raises the counter, which keeps it equal to the number of stored
    // reasons.
    if (strmap_set(reject_reason_map, key,
                   std::span(reinterpret_cast<const uint8_t *>(&one), sizeof one)) == 0)
        reject_reason_counter++;
}

void reject_reason_history_dump()
{
    std::lock_guard<std::mutex> history(reject_reason_lock);
    // Held for the whole dump so that other holders of applog_lock cannot print between its lines.
    std::lock_guard<std::mutex> lock(applog_lock);
    printf("--------reject_reason_history_dump:-------\n");
    strmap_foreach(reject_reason_map, [](const std::string &key, const std::vector<uint8_t> &v) {
        int count;
        memcpy(&count, v.data(), sizeof count);
        printf("%s happened %d times\n", key.c_str(), count);
    });
    printf("---------------------end------------------\n");
    fflush(stdout);
}

// Returns copies, so the caller can format them after the lock is released.
std::vector<std::pair<std::string, int>> reject_reason_history_snapshot()
{
    std::vector<std::pair<std::string, int>> out;
    std::lock_guard<std::mutex> history(reject_reason_lock);
    strmap_foreach(reject_reason_map, [&](const std::string &key, const std::vector<uint8_t> &v) {
        int count = 0;
        // A value too short for an int is reported as 0 instead of being read past its end.
        if (v.size() >= sizeof count)
            memcpy(&count, v.data(), sizeof count);
        out.emplace_back(key, count);
    });
    return out;
}

void zero_bestshare()
{
    best_diff = 0;
    best_share.clear(); // assigning a literal trips a false -Wrestrict in GCC 12
    best_share.push_back('0');
}

void zero_stats()
{
    g_max_temp = 0;
    g_max_fan = 0;
    // The seconds restart at 1.0, the same value they are defined with, not at zero.
    total_secs = 1.0;
    new_total_secs = 1.0;
    total_accepted = 0;
    total_rejected = 0;
    total_diff_accepted = 0;
    total_diff_rejected = 0;
    total_stale = 0;
    total_diff_stale = 0;
    total_diff1 = 0;
    total_go = 0;
    total_ro = 0;
    total_getworks = 0;
    local_work = 0;
    found_blocks = 0;
    new_blocks = 0;
    total_discarded = 0;
    total_mhashes_done = 0;
    new_total_mhashes_done = 0;

    // The pools are cleared along with the totals, so that both count from the same point again.
    for (auto &p : pools) {
        p->diff_accepted = 0;
        p->diff_rejected = 0;
        p->diff_stale = 0;
        p->last_share_diff = 0;
        p->getworks = 0;
        p->accepted = 0;
        p->rejected = 0;
        p->stale_shares = 0;
        p->discarded = 0;
        p->get_failures = 0;
        p->remote_failures = 0;
        p->last_share_time = 0;
        p->diff1_shares = 0;
    }

    zero_bestshare();
    total_tv_start_sys = uptime_or_wallclock_logged();
}

// Sets the end one second after the start, so the span is never zero at first: an uptime of 500
// gives 500 and 501. setMinertimePoint later moves the end only.
void setStartTimePoint()
{
    long up;
    if (!uptime_seconds(up))
        up = static_cast<long>(time(nullptr));
    total_tv_start_sys = up;
    total_tv_end_sys = up + 1;
    applog(LOG_LEVEL_NOTICE, "set_start_time_point total_tv_start_sys=%ld total_tv_end_sys=%ld\n",
           total_tv_start_sys.load(), total_tv_end_sys.load());
}

void setMinertimePoint()
{
    total_tv_end_sys = uptime_or_wallclock_logged();
}

// Each prefix takes over at ten of its units, so 9999 stays "9999.00 H/s" for the unit "H", 10000
// becomes "10.00 KH/s" and 25000000 becomes "25.00 MH/s".
std::string format_hashrate(const char *unit, double rate)
{
    applog(LOG_LEVEL_DEBUG, "format hashrate %f %s", rate, unit);
    char buf[64];
    if (rate < 10000) {
        snprintf(buf, sizeof buf, "%.2f %s/s", rate, unit);
        return buf;
    }
    char prefix;
    if (rate < 1e7) {
        rate /= 1e3;
        prefix = 'K';
    } else if (rate < 1e10) {
        rate /= 1e6;
        prefix = 'M';
    } else if (rate < 1e13) {
        rate /= 1e9;
        prefix = 'G';
    } else {
        // The last prefix has no upper limit; it starts at 1e13, shown as 10.00 T.
        rate /= 1e12;
        prefix = 'T';
    }
    // The text is cut at 63 characters if the unit is very long.
    snprintf(buf, sizeof buf, "%.2f %c%s/s", rate, prefix, unit);
    return buf;
}
