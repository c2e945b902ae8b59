// Common ground of the pool-side tests: a clean process state per test, a
// stand-in for a hash-board chain, and log capture.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/runtime.h"
#include "common/general/dependences/pipe/queue.h"
#include "core/core_fixture.h"
#include "core/pool.h"
#include "core/stats.h"
#include "fake_pool.h"
#include "pool/frontend.h"
#include "pool/grin29.h"
#include "pool/pipeline.h"
#include "pool/startup_pools.h"
#include "pool/transport.h"

namespace test_pool {

// Stands in for chain 0: push_work records each work; answers go through a
// real answer queue and the backend's own pop, so a wait on it behaves (and
// must be ended) as on a hash board.
struct backend_double {
    backend_runtime rt;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<work_grin29> works;
    std::vector<std::chrono::steady_clock::time_point> push_times; // beside works

    // The one stand-in, registered as chain 0 on first use.
    static backend_double &instance()
    {
        static backend_double d;
        static const bool registered = [] {
            d.rt.push_work = push;
            d.rt.pop_ans = pop_ans_base;
            d.rt.ans_queue = queue_new(sizeof(ans_grin29), 0);
            d.rt.work_interval_us = WORK_INTERVAL_US;
            register_created_runtime(&d.rt);
            return true;
        }();
        (void)registered;
        return d;
    }
    static constexpr uint32_t WORK_INTERVAL_US = 200000;

    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        works.clear();
        push_times.clear();
        rt.work_interval_us = WORK_INTERVAL_US;
        queue_clear(rt.ans_queue);
        std::lock_guard<std::mutex> qlock(rt.ans_queue->mutex);
        rt.ans_queue->wakeup = 0;
    }
    void give(const ans_grin29 &a) { queue_enqueue(rt.ans_queue, &a, 1); }
    void force_wakeup() { queue_force_wakeup(rt.ans_queue); }
    size_t pushed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return works.size();
    }
    std::vector<work_grin29> pushed_works()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return works;
    }
    // When each work was pushed.
    std::vector<std::chrono::steady_clock::time_point> pushed_at()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return push_times;
    }
    bool answers_taken()
    {
        std::lock_guard<std::mutex> lock(rt.ans_queue->mutex);
        return rt.ans_queue->count.load() == 0 && rt.ans_queue->wakeup == 0;
    }

  private:
    static int push(backend_runtime *, const void *work)
    {
        backend_double &d = instance();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.works.push_back(*static_cast<const work_grin29 *>(work));
        d.push_times.push_back(std::chrono::steady_clock::now());
        d.cond.notify_all();
        return 0;
    }
};

inline void reset_pool_side()
{
    reset_core_state();
    {
        std::lock_guard<std::mutex> lock(currentpool_lock);
        current_pool = nullptr;
    }
    pools_active = false;
    zero_stats();
    grin29_work_seq = 0;
    for (auto &v : max_timeout_value)
        v = 0;
    stratum_recv_line_limit_s = 60;
    pool_threads_clear_stop();
    thr_info.clear();
    stratum_thr_id.clear();
    watchpool_thr_id = api_thr_id = generator_thr_id = submit_thr_id = -1;
    set_frontend_runtime_type(ALGO_GRIN29);
    backend_double::instance().reset();
}

class PoolTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN); // as the daemon does
        reset_pool_side();
    }
    void TearDown() override
    {
        stop_threads();
        reset_pool_side();
        // A test that stopped at a failed assertion while capturing.
        if (capturing_)
            captured();
    }

    // Starts a pool-side thread entry; stop_threads ends it.
    void run(void (*entry)(void *), void *arg = nullptr) { threads_.emplace_back(entry, arg); }
    // Starts pool p's stratum thread the way start-up does.
    void run_stratum(pool *p)
    {
        thread_record &record = records_.emplace_back();
        record.id = p->pool_no;
        record.queue = tq_new();
        tq_push(record.queue.get(), p);
        run(stratum_thread, &record);
    }
    // Stops and joins every thread started here or by start-up, then closes
    // the pools' connections.
    void stop_threads()
    {
        stop_pool_threads(); // the request, the wake-ups, and start-up's threads
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
        for (auto &p : pools)
            stratum_disconnect(p.get());
        records_.clear();
    }

    // A grin29 pool record as start-up leaves it.
    pool *grin29_pool(const std::string &url, const std::string &user = "worker",
                      const std::string &pass = "x")
    {
        pool *p = add_pool();
        p->rpc_url = url;
        p->stratum_url = url;
        p->rpc_user = user;
        p->rpc_pass = pass;
        p->rpc_userpass = user + ":" + pass;
        p->rpc2 = true;
        return p;
    }

    void capture()
    {
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    // What was captured; a failure met while capturing wrote its message
    // into it, so after one it is shown as well.
    std::string captured()
    {
        capturing_ = false;
        std::string out = testing::internal::GetCapturedStdout();
        if (HasFailure())
            std::fputs(out.c_str(), stdout);
        return out;
    }

  private:
    bool capturing_ = false;
    std::vector<std::thread> threads_;
    std::deque<thread_record> records_;
};

// The job line a grin29 pool pushes.
inline std::string job_line(int job_id, int height, int difficulty, const std::string &pre_pow)
{
    return "{\"id\":\"Stratum\",\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{"
           "\"difficulty\":" +
           std::to_string(difficulty) + ",\"height\":" + std::to_string(height) +
           ",\"job_id\":" + std::to_string(job_id) + ",\"pre_pow\":\"" + pre_pow + "\"}}";
}

// `digits` hex digits of a recognisable header.
inline std::string pre_pow_hex(size_t digits, char fill = 'a')
{
    std::string s(digits, fill);
    if (digits >= 2) {
        s[0] = '0';
        s[1] = '1';
    }
    return s;
}

// The pool's current job id, read as the pool threads do: under job_lock.
inline std::string job_id_of(pool *p)
{
    std::lock_guard<std::mutex> lock(p->job_lock);
    return p->job_template.job_id;
}

inline constexpr const char *LOGIN_OK =
    "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"login\",\"result\":\"ok\",\"error\":null}";

} // namespace test_pool
