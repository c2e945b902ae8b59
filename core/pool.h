// The pool table: one record per configured pool, the current pool and the
// flag helpers the pool threads synchronise on.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/time.h>

#include "core/job_work.h"
#include "core/test_timing.h"

struct ssl_ctx_st;
struct ssl_st;

// The last job as a classic stratum pool announced it.
struct stratum_job {
    std::string job_id;
    std::array<uint8_t, 32> prevhash{};
    std::vector<uint8_t> coinbase;
    size_t xnonce2_offset = 0; // where extranonce-2 goes inside coinbase
    std::vector<std::array<uint8_t, 32>> merkle;
    std::array<uint8_t, 4> version{};
    std::array<uint8_t, 4> nbits{};
    std::array<uint8_t, 4> ntime{};
    bool clean = false;
    double diff = 0;
};

// Flags guarded by pool_test_lock.
enum pool_flag { POOL_FLAG_IDLE, POOL_FLAG_NEW_JOB, POOL_FLAG_JOB_CANCEL };

// pool_twait_to_be_expected_and_set gives this when its deadline passes.
inline constexpr int POOL_WAIT_TIMEDOUT = 110;

// Who may touch what in a pool record:
// - pool_no, prio, the URL and credential fields, short_url, has_stratum and
//   rpc2 are written only while options are read and start-up checks the
//   pools, before any pool thread exists; read-only afterwards.
// - stratum_url: the pool's stratum thread's own (set on connect, replaced
//   by a reconnect request it handles).
// - sock_lock: each change of sock and logged_in, each write to the connection and every
//   library call on the TLS connection (reads too: submissions write to it
//   from other threads). The pool's stratum thread alone connects, reads and
//   disconnects, so it reads sock and uses the receive buffer (sockbuf,
//   sockbuf_size) without the lock; other threads only write.
// - job_lock: the stratum job (swork), session_id, the extranonce data,
//   next_diff and job_template.
// - blob_lock: stored_blob and stored_job_id (written under job_lock too, so
//   a holder of job_lock may read them without it).
// - protocol_lock: login_id.
// - pool_test_lock: idle, new_job, job_template.job_cancel and tv_idle_*,
//   each flag change broadcast on pool_test_cond.
// - The counters and share_difficulty are atomics, written without a lock
//   and read by the API and the monitor.
// Lock order: currentpool_lock before any pool's pool_test_lock and
// sock_lock; job_lock before blob_lock and before pool_test_lock. While
// sock_lock, protocol_lock or stats_lock is held no other pool lock is taken
// (the logger's applog_lock may be).
struct pool {
    int pool_no = 0;
    int prio = 0;
    std::string rpc_url;
    // Credentials: absent (nullopt) is not the same as given but empty.
    std::optional<std::string> rpc_user;
    std::optional<std::string> rpc_pass;
    std::optional<std::string> rpc_userpass;
    size_t short_url = 0;          // offset of the host part in rpc_url
    bool has_stratum = true;
    std::string stratum_url;

    int sock = -1;
    std::string sockbuf; // received bytes not yet returned as lines
    // The buffer's allocated size: 0 before the first connect, then a
    // multiple of 16384 that only grows.
    size_t sockbuf_size = 0;
    std::mutex sock_lock;
    // The connection's login has completed (under sock_lock): set by the
    // stratum thread once its login succeeded, cleared with the connection.
    // Shares go only into a logged-in connection: one sent between the
    // connect and the login would be refused by the pool, and its reply read
    // as the login's.
    bool logged_in = false;

    double next_diff = 0;
    std::string session_id;
    std::vector<uint8_t> xnonce1;
    size_t xnonce2_size = 0;
    stratum_job swork;

    job_work job_template;
    std::mutex job_lock;

    std::atomic<int64_t> last_share_time{0};
    std::atomic<double> last_share_diff{0};
    std::atomic<int> getworks{0};
    int quota = 0;
    std::atomic<int> stale_shares{0};
    int protocol_value = 0; // a job value of the ae protocol

    // TLS context (kept for the pool's life) and connection (one per
    // connect). The transport fills them together with their release
    // function, so that the record can free them without knowing the library.
    std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st *)> ssl_ctx{nullptr, nullptr};
    std::unique_ptr<ssl_st, void (*)(ssl_st *)> ssl{nullptr, nullptr};
    bool stats_enabled = false;
    bool rpc2 = false;
    std::mutex protocol_lock;

    std::string login_id; // at most 63 characters are kept; guarded by protocol_lock
    std::vector<uint8_t> stored_blob;
    std::string stored_job_id;
    std::mutex blob_lock;

    std::atomic<double> share_difficulty{0};
    std::atomic<double> diff_stale{0};

    std::mutex pool_test_lock;
    std::condition_variable pool_test_cond; // waits use the monotonic clock
    bool idle = true;
    bool new_job = false;
    int64_t tv_idle_sec = -1; // when the pool last became idle; -1: never
                              // (with tv_idle_usec, under pool_test_lock)
    int64_t tv_idle_usec = 0;

    std::atomic<int> submit_id{0};
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<int> discarded{0}; // shares given up after their sends failed
    std::atomic<int> get_failures{0};
    std::atomic<int> remote_failures{0};
    std::atomic<double> diff_accepted{0};
    std::atomic<double> diff_rejected{0};
    std::array<char, 16> diff_text{};
    std::atomic<uint64_t> diff1_shares{0};
    // Connections the stratum thread opened, and the times mining moved
    // from this pool to another one (the metrics endpoint reports both).
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> failovers{0};

    const char *short_url_text() const { return rpc_url.c_str() + short_url; }
};

// The table, in creation order; a pool's index is its pool_no. Pools are
// created only while options are read and never removed.
extern std::vector<std::unique_ptr<pool>> pools;
extern int total_pools;
extern std::atomic<bool> pools_active;

extern std::mutex currentpool_lock;
extern std::condition_variable currentpool_cond;
extern pool *current_pool; // guarded by currentpool_lock

extern const char *const strategies[5];
extern int pool_strategy;

pool *add_pool();
pool *get_current_pool();
void set_current_pool(pool *p);
void wait_pool_to_be_current(pool *p);

bool pool_tset(pool *p, pool_flag flag);
bool pool_tclear(pool *p, pool_flag flag);
bool pool_tget(pool *p, pool_flag flag);
// Waits until the flag equals expected, then sets it to value; 0, or
// POOL_WAIT_TIMEDOUT when the deadline passed first.
int pool_twait_to_be_expected_and_set(pool *p, pool_flag flag, bool expected, bool value,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);

// Whether the pool has closed the connection (`sock` open, the peer gone).
// Reads nothing from the socket, so it may be asked of a pool whose stratum
// thread is not reading; false while no connection is open.
bool pool_connection_closed(pool *p);
// Fail-over: makes `selected` current, or else the best-priority pool that is
// neither idle nor with its connection closed; with none such the current
// pool stays.
void switch_pools(pool *selected);
// Marks a pool idle; on the change from usable to idle it records the time
// and, for the current pool, fails over. `now` is the wall-clock time.
void pool_died(pool *p);
void pool_died(pool *p, const timeval &now);

// POOL_STABLE_SECONDS (the fail-back window) and WATCHPOOL_ROUND_SECONDS
// (the watcher's period) are defined in core/test_timing.h beside the
// settings that shorten them in tests.
// One round of the pool watcher's decisions at wall-clock time `now`.
void watchpool_check(const timeval &now);
// The pool watcher thread (argument unused).
void watchpool_thread(void *arg);

// The pool-side threads (stratum, watcher, work generator, nonce submitter)
// run until the process ends. These let a caller that started them in-process
// stop them: a stop request wakes every wait they block in.
void pool_threads_request_stop();
bool pool_threads_stopping();
// Clears a previous stop request, before the threads are started again.
void pool_threads_clear_stop();
// A descriptor that turns readable while a stop is requested; socket waits
// include it.
int pool_threads_wake_fd();
// Sleeps, waking early on a stop request; false when stopped.
bool pool_threads_sleep(std::chrono::milliseconds duration);
