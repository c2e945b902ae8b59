// The pool table and the current pool: adding pools, switching, the flags the
// pool threads wait on, the pool watcher's rounds and the pool threads' stop.
#include "core/pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/log.h"
#include "core/test_timing.h"
#include "core/thread.h"

std::vector<std::unique_ptr<pool>> pools;
int total_pools = 0;
std::atomic<bool> pools_active{false};

std::mutex currentpool_lock;
std::condition_variable currentpool_cond;
pool *current_pool = nullptr;

const char *const strategies[5] = {"Failover", "Round Robin", "Rotate", "Load Balance", "Balance"};
int pool_strategy = 0;

pool *add_pool()
{
    auto p = std::make_unique<pool>();
    p->pool_no = p->prio = total_pools;
    pool *raw = p.get();
    pools.push_back(std::move(p));
    total_pools++;
    return raw;
}

pool *get_current_pool()
{
    std::lock_guard<std::mutex> lock(currentpool_lock);
    return current_pool;
}

void set_current_pool(pool *p)
{
    std::lock_guard<std::mutex> lock(currentpool_lock);
    current_pool = p;
    currentpool_cond.notify_all();
}

void wait_pool_to_be_current(pool *p)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    currentpool_cond.wait(lock, [p] { return current_pool == p; });
}

namespace {

bool &flag_ref(pool *p, pool_flag flag)
{
    switch (flag) {
    case POOL_FLAG_IDLE:
        return p->idle;
    case POOL_FLAG_NEW_JOB:
        return p->new_job;
    case POOL_FLAG_JOB_CANCEL:
    default:
        return p->job_template.job_cancel;
    }
}

bool flag_store(pool *p, pool_flag flag, bool value)
{
    std::lock_guard<std::mutex> lock(p->pool_test_lock);
    bool &f = flag_ref(p, flag);
    bool old = f;
    f = value;
    p->pool_test_cond.notify_all();
    return old;
}

} // namespace

bool pool_tset(pool *p, pool_flag flag) { return flag_store(p, flag, true); }
bool pool_tclear(pool *p, pool_flag flag) { return flag_store(p, flag, false); }

bool pool_tget(pool *p, pool_flag flag)
{
    std::lock_guard<std::mutex> lock(p->pool_test_lock);
    return flag_ref(p, flag);
}

int pool_twait_to_be_expected_and_set(pool *p, pool_flag flag, bool expected, bool value,
                                      std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::unique_lock<std::mutex> lock(p->pool_test_lock);
    bool &f = flag_ref(p, flag);
    auto ready = [&] { return f == expected; };
    if (deadline) {
        if (!p->pool_test_cond.wait_until(lock, *deadline, ready))
            return POOL_WAIT_TIMEDOUT;
    } else {
        p->pool_test_cond.wait(lock, ready);
    }
    f = value;
    p->pool_test_cond.notify_all();
    return 0;
}

// ---- Fail-over -------------------------------------------------------------

bool pool_connection_closed(pool *p)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    if (p->sock == -1)
        return false;
    // POLLRDHUP reports the peer's close even while unread lines wait in front
    // of it, and looking reads nothing: the lines stay for the stratum thread.
    pollfd pfd{p->sock, POLLRDHUP, 0};
    if (poll(&pfd, 1, 0) != 1)
        return false;
    return (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// Whether a pool may be chosen: logged in, and its connection not closed by
// the pool behind the back of a stratum thread that is not reading it.
bool pool_usable(pool *p)
{
    {
        std::lock_guard<std::mutex> test_lock(p->pool_test_lock);
        if (p->idle)
            return false;
    }
    return !pool_connection_closed(p);
}

} // namespace

void switch_pools(pool *selected)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    pool *old = current_pool;
    if (total_pools == 0 || pools.empty())
        return;
    int choice = old ? old->pool_no : 0;

    for (int prio = 0; prio < total_pools; prio++) {
        pool *candidate = nullptr;
        for (auto &p : pools) {
            if (p->prio == prio) {
                candidate = p.get();
                break;
            }
        }
        if (!candidate) {
            applog(LOG_LEVEL_ERR, "WTF No pool %d found!", prio);
            candidate = pools[prio].get();
        }
        if (pool_usable(candidate)) {
            choice = candidate->pool_no;
            break;
        }
    }
    if (selected)
        choice = selected->pool_no;

    lock.unlock();
    lock.lock();
    current_pool = pools[choice].get();
    currentpool_cond.notify_all();
    pool *now_current = current_pool;
    lock.unlock();

    if (old && now_current != old)
        old->failovers++;
    if (now_current != old)
        applog(LOG_LEVEL_NOTICE, "Switching to pool %d %s", now_current->pool_no,
               now_current->rpc_url.c_str());
}

void pool_died(pool *p, const timeval &now)
{
    {
        std::lock_guard<std::mutex> lock(p->pool_test_lock);
        bool was_idle = p->idle;
        p->idle = true;
        p->pool_test_cond.notify_all();
        if (was_idle)
            return;
        p->tv_idle_sec = now.tv_sec;
        p->tv_idle_usec = now.tv_usec;
    }
    if (p == get_current_pool()) {
        applog(LOG_LEVEL_WARNING, "Pool %d %s not responding!", p->pool_no, p->rpc_url.c_str());
        switch_pools(nullptr);
    } else {
        applog(LOG_LEVEL_DEBUG, "Pool %d %s failed to return work", p->pool_no, p->rpc_url.c_str());
    }
}

void pool_died(pool *p)
{
    timeval now;
    gettimeofday(&now, nullptr);
    pool_died(p, now);
}

// ---- The pool watcher ----------------------------------------------------------

void watchpool_check(const timeval &now)
{
    for (auto &entry : pools) {
        pool *p = entry.get();
        bool idle;
        double since_idle;
        {
            std::lock_guard<std::mutex> lock(p->pool_test_lock);
            idle = p->idle;
            since_idle = static_cast<double>(now.tv_sec - p->tv_idle_sec) +
                         static_cast<double>(now.tv_usec - p->tv_idle_usec) / 1e6;
        }
        // A closed connection is a failure its stratum thread has not noticed
        // yet: the pool is not stable, whatever its time since it last failed.
        if (idle || pool_connection_closed(p))
            continue;
        pool *cur = get_current_pool();
        const int stable_seconds = test_timing_settings().pool_stable_seconds;
        if (cur && p->prio < cur->prio && since_idle > stable_seconds) {
            applog(LOG_LEVEL_WARNING, "Pool %d %s stable for >%d seconds", p->pool_no,
                   p->rpc_url.c_str(), stable_seconds);
            switch_pools(nullptr);
        }
    }
    pool *cur = get_current_pool();
    if (cur && pool_tget(cur, POOL_FLAG_IDLE))
        switch_pools(nullptr);
}

void watchpool_thread(void * /*arg*/)
{
    name_thread("watchpool_thread", 0);
    // nice() gives the new niceness; 0 means the process was already so
    // favoured that +10 only brought it back to normal.
    if (nice(10) == 0)
        applog(LOG_LEVEL_DEBUG, "Unable to set thread to low priority");

    while (!pool_threads_stopping()) {
        timeval now;
        gettimeofday(&now, nullptr);
        watchpool_check(now);
        if (!pool_threads_sleep(std::chrono::seconds(test_timing_settings().pool_watch_seconds)))
            break;
    }
}

// ---- Stopping the pool-side threads ------------------------------------------

namespace {

std::atomic<bool> stop_requested{false};
std::mutex stop_mutex;
std::condition_variable stop_cond;

int make_wake_fd()
{
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

} // namespace

int pool_threads_wake_fd()
{
    static const int fd = make_wake_fd();
    return fd;
}

bool pool_threads_stopping()
{
    return stop_requested.load(std::memory_order_acquire);
}

void pool_threads_request_stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_mutex);
        stop_requested.store(true, std::memory_order_release);
    }
    stop_cond.notify_all();
    uint64_t one = 1;
    if (write(pool_threads_wake_fd(), &one, sizeof one) < 0) {
        // Already signalled (the counter is full) or no descriptor: the
        // flag alone still ends every bounded wait.
    }
    // Waiters test the flag under their own lock, so taking each lock before
    // the broadcast leaves no window in which a wake-up is lost.
    {
        std::lock_guard<std::mutex> lock(currentpool_lock);
        currentpool_cond.notify_all();
    }
    for (auto &p : pools) {
        std::lock_guard<std::mutex> lock(p->pool_test_lock);
        p->pool_test_cond.notify_all();
    }
}

void pool_threads_clear_stop()
{
    std::lock_guard<std::mutex> lock(stop_mutex);
    stop_requested.store(false, std::memory_order_release);
    uint64_t count;
    while (read(pool_threads_wake_fd(), &count, sizeof count) > 0) {
    }
}

bool pool_threads_sleep(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(stop_mutex);
    return !stop_cond.wait_for(lock, duration, [] { return stop_requested.load(); });
}
