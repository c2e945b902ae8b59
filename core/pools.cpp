#include "core/pool.h"

#include "core/log.h"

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
