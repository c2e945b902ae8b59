// The work generator thread: waits for a usable current pool and its job, and
// pushes the job to every chain at once when it is new and again each round.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>

#include "backend/runtime.h"
#include "core/liveness.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/stats.h"
#include "core/thread.h"
#include "pool/frontend.h"
#include "pool/pipeline.h"

std::array<std::atomic<uint64_t>, MAX_TIMEOUT_SLOTS> max_timeout_value{};

namespace {

using steady = std::chrono::steady_clock;

// The job wait period: the shortest push interval any chain allows.
std::chrono::microseconds job_wait_period(backend_runtime **runtimes, int count)
{
    uint32_t shortest = 0;
    for (int i = 0; i < count; i++) {
        uint32_t us = runtimes[i]->work_interval_us;
        if (i == 0 || us < shortest)
            shortest = us;
    }
    // With no chain there is nothing to push; the generator still wakes
    // once a second.
    return std::chrono::microseconds(count > 0 ? shortest : 1000000);
}

// How often a wait on one pool's flags looks whether that pool is still the
// current one.
constexpr auto CURRENT_POOL_RECHECK = std::chrono::milliseconds(100);
// How often a generator waiting for a current pool stamps its heartbeat
// (core/liveness.h): far inside any watchdog interval a service sets.
constexpr auto GENERATOR_HEARTBEAT = std::chrono::seconds(1);

// The current pool once there is one; null when the threads are stopping.
pool *wait_for_current_pool()
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    if (!current_pool) {
        applog(LOG_LEVEL_DEBUG, "work generator: current pool is NULL");
        // Woken now and then to stamp its heartbeat: a generator waiting for
        // a pool is idle, not wedged, and the service watchdog must see that.
        while (!currentpool_cond.wait_for(
            lock, GENERATOR_HEARTBEAT,
            [] { return current_pool != nullptr || pool_threads_stopping(); }))
            liveness_stamp_generator();
    }
    return pool_threads_stopping() ? nullptr : current_pool;
}

enum class flag_wait { ready, switched, stopping };


// Waits under pool_test_lock until `ready` holds. A wait on a pool that
// stopped being current ends too: after a fail-over the generator must not
// stay bound to the pool it left (which may never come back).
template <typename Pred> flag_wait wait_pool_flags(pool *p, Pred ready)
{
    for (;;) {
        liveness_stamp_generator();
        {
            std::unique_lock<std::mutex> lock(p->pool_test_lock);
            bool done = p->pool_test_cond.wait_for(
                lock, CURRENT_POOL_RECHECK, [&] { return ready() || pool_threads_stopping(); });
            if (pool_threads_stopping())
                return flag_wait::stopping;
            if (done)
                return flag_wait::ready;
        }
        // Outside pool_test_lock: currentpool_lock is never taken inside it.
        if (get_current_pool() != p)
            return flag_wait::switched;
    }
}

// Waits for `new_job` until the deadline and clears it when it came.
void wait_new_job(pool *p, steady::time_point deadline)
{
    bool came;
    {
        std::unique_lock<std::mutex> lock(p->pool_test_lock);
        came = p->pool_test_cond.wait_until(lock, deadline,
                                            [p] { return p->new_job || pool_threads_stopping(); });
        came = came && p->new_job;
        if (came) {
            p->new_job = false;
            p->pool_test_cond.notify_all();
        }
    }
    applog(LOG_LEVEL_DEBUG, came ? "New job has come" : "Wait for new job timeout");
}

} // namespace

void update_recorded_timeout_value(uint64_t value)
{
    size_t smallest = 0;
    for (size_t i = 1; i < max_timeout_value.size(); i++) {
        if (max_timeout_value[i].load(std::memory_order_relaxed) <
            max_timeout_value[smallest].load(std::memory_order_relaxed))
            smallest = i;
    }
    if (value > max_timeout_value[smallest].load(std::memory_order_relaxed))
        max_timeout_value[smallest].store(value, std::memory_order_relaxed);
}

void work_generator_thread(void * /*arg*/)
{
    frontend_runtime *fe = frontend_runtime_instance();
    if (!fe)
        return;
    int count = 0;
    backend_runtime **runtimes = get_all_created_runtime(&count);
    const std::chrono::microseconds period = job_wait_period(runtimes, count);

    job_work local{};
    name_thread("work_generator_thread", 0);
    steady::time_point round_start = steady::now();

    while (!pool_threads_stopping()) {
        liveness_stamp_generator();
        pool *p = wait_for_current_pool();
        if (!p)
            break;
        flag_wait usable = wait_pool_flags(p, [p] { return !p->idle; });
        if (usable == flag_wait::stopping)
            break;
        if (usable == flag_wait::switched)
            continue;
        wait_new_job(p, steady::now() + period);

        bool is_new = false;
        {
            std::unique_lock<std::mutex> job_lock(p->job_lock);
            bool cancelled;
            const void *cancelled_id;
            {
                std::lock_guard<std::mutex> test_lock(p->pool_test_lock);
                cancelled = p->job_template.job_cancel;
                cancelled_id = p->job_template.job_id.c_str();
            }
            if (cancelled) {
                job_lock.unlock();
                applog(LOG_LEVEL_DEBUG, "work generator: jobid %p cancel %d", cancelled_id,
                       cancelled);
                if (wait_pool_flags(p, [p] { return !p->job_template.job_cancel; }) ==
                    flag_wait::stopping)
                    break;
                continue;
            }
            if (fe->check_job(&local, p) == 2) {
                applog(LOG_LEVEL_DEBUG, "work generator switched to new job %s\n",
                       p->job_template.job_id.c_str());
                total_getworks++;
                p->getworks++;
                local = p->job_template; // copies the job id text and solution too
                is_new = true;
            }
        }
        if (local.job_id.empty())
            continue;

        for (int i = 0; i < count; i++) {
            fe->pre_push_work(&local, p, is_new && i == 0);
            local_work++;
            last_getwork = static_cast<int64_t>(time(nullptr));
            fe->push_work(runtimes[i], &local);
        }

        steady::time_point now = steady::now();
        long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - round_start).count();
        if (is_new)
            applog(LOG_LEVEL_DEBUG, "New job pushed after %lld ms", ms);
        else
            applog(LOG_LEVEL_DEBUG, "Updated job pushed after %lld ms", ms);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - round_start).count();
        update_recorded_timeout_value(static_cast<uint64_t>(std::max<long long>(us, 0)));
        round_start = now;
    }
}
