// Share accounting: global and per-pool counts of accepted, rejected and
// stale shares with their difficulty sums, the reject-reason history, the
// start/latest time points and the hash-rate text.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/strmap.h"

struct pool;
struct job_work;

extern std::atomic<uint64_t> total_accepted, total_rejected;
extern std::atomic<double> total_diff_accepted, total_diff_rejected;
extern std::atomic<uint64_t> total_stale;
extern std::atomic<double> total_diff_stale;
extern std::atomic<uint64_t> total_diff1;
extern std::atomic<int> total_go;
extern std::atomic<int> total_ro;
extern std::atomic<uint64_t> total_getworks;
extern std::atomic<int> local_work;
extern std::atomic<int> found_blocks, new_blocks;
// Shares given up after their sends failed (the pool's `discarded` too).
extern std::atomic<uint64_t> total_discarded;
extern std::atomic<double> total_mhashes_done, new_total_mhashes_done;
extern std::atomic<double> total_secs, new_total_secs;
extern std::atomic<uint64_t> best_diff;
extern std::string best_share; // the best-share text
extern std::atomic<long> total_tv_start_sys, total_tv_end_sys;
extern std::atomic<int> g_max_temp, g_max_fan;
extern std::atomic<int64_t> last_getwork;

// stats_lock: one share result's updates, taken by the stratum thread that
// read the pool's reply: a pool's accepted or rejected count with its
// difficulty sum, last_share_diff and last_share_time, and the matching
// totals, so that two stratum threads around a pool switch do not interleave
// one result's fields. The fields are atomics and readers (API, monitor) take
// no lock. No other lock is taken while it is held; the reject-reason history
// and the log line follow after it is released.
extern std::mutex stats_lock;

inline constexpr int REJECT_REASONS_MAX = 20;
extern strmap reject_reason_map;
extern int reject_reason_counter;

int share_result(int accepted, job_work *work, const char *reason, pool *p);
void reject_reason_history_update(const char *reason);
void reject_reason_history_dump();
// The stored reasons with their counts, in the map's iteration order, read
// under the history's lock (for the API's reject report).
std::vector<std::pair<std::string, int>> reject_reason_history_snapshot();
void zero_stats();
void zero_bestshare();
void setStartTimePoint();
void setMinertimePoint();
std::string format_hashrate(const char *unit, double rate);
