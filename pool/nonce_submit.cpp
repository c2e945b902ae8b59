// The nonce submitter thread: answers popped from every chain, checked for
// staleness against their pool's job and sent to that pool with retries.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "backend/runtime.h"
#include "common/general/dependences/pipe/queue.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/thread.h"
#include "pool/frontend.h"
#include "pool/pipeline.h"

namespace {

// Room for the answer record of any algorithm; each begins with its pool id.
union any_answer {
    ans_grin29 grin29;
    ans_beam beam;
    ans_vbk vbk;
    ans_ae ae;
    uint8_t bytes[1];
};
static_assert(offsetof(ans_grin29, pool_id) == 0 && offsetof(ans_beam, pool_id) == 0 &&
              offsetof(ans_vbk, pool_id) == 0 && offsetof(ans_ae, pool_id) == 0);

// The pop of a forced wake-up leaves the record untouched. The record is
// filled with this pattern before each pop, so such a wake-up is told from
// an answer and the previous answer is not submitted a second time.
constexpr uint8_t UNFILLED = 0xA5;

bool still_unfilled(const any_answer &a)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&a);
    for (size_t i = 0; i < sizeof a; i++)
        if (b[i] != UNFILLED)
            return false;
    return true;
}

// With the pool down every share fails at once, many a second: each failed
// send and each share given up is counted (total_ro and the pool's
// remote_failures; the pool's discarded and total_discarded, which the API
// shows as Discarded), but each line is logged at most once per log interval
// (every time when it is 0), with the number left unlogged.
struct rate_limited_line {
    std::mutex lock; // guards the three fields below
    std::chrono::steady_clock::time_point logged;
    bool logged_once = false;
    unsigned unlogged = 0;
};

// True when the line is due now; *skipped is how many were left out since.
bool line_due(rate_limited_line &line, unsigned *skipped)
{
    std::lock_guard<std::mutex> guard(line.lock);
    auto now = std::chrono::steady_clock::now();
    if (line.logged_once && now - line.logged < std::chrono::seconds(opt_log_interval.load())) {
        line.unlogged++;
        return false;
    }
    line.logged_once = true;
    line.logged = now;
    *skipped = line.unlogged;
    line.unlogged = 0;
    return true;
}

rate_limited_line failed_send_line;
rate_limited_line discarded_line;

void log_failed_send(int count)
{
    unsigned unlogged = 0;
    if (!line_due(failed_send_line, &unlogged))
        return;
    if (unlogged > 0)
        applog(LOG_LEVEL_ERR, "%u more share sends failed since the last report", unlogged);
    applog(LOG_LEVEL_ERR, "submit_upstream_work stratum_send_line failed %d count %d", 1, count);
}

// A share given up after its sends failed: counted where the API reports
// discarded work, so that every answer found is accounted for.
void share_discarded(pool *p)
{
    p->discarded++;
    total_discarded++;
    unsigned unlogged = 0;
    if (!line_due(discarded_line, &unlogged))
        return;
    if (unlogged > 0)
        applog(LOG_LEVEL_WARNING, "%u more shares discarded since the last report", unlogged);
    applog(LOG_LEVEL_WARNING, "Share for pool %d discarded: it could not be sent", p->pool_no);
}

} // namespace

void nonce_submit_wake()
{
    int count = 0;
    backend_runtime **runtimes = get_all_created_runtime(&count);
    if (count == 0 || !runtimes[0])
        return;
    backend_runtime *owner = runtimes[0]->nonce_owner ? runtimes[0]->nonce_owner : runtimes[0];
    // The wake-up is kept until the next pop: a submitter that is about to
    // block returns at once as well.
    if (owner->ans_queue)
        queue_force_wakeup(owner->ans_queue);
}

bool workio_submit_work(job_work *work, pool *p)
{
    frontend_runtime *fe = frontend_runtime_instance();
    if (!fe)
        return false;
    p->diff1_shares++;
    total_diff1++;

    std::array<char, SUBMIT_LINE_MAX> buffer{};
    fe->prepare_upstream_work(work, p, buffer.data());
    for (int attempt = 1;; attempt++) {
        // A pool that has closed its side reads nothing more, yet the kernel
        // still takes a line for it: such a send would lose the share with
        // no error, so it counts as a failed one.
        if (!pool_connection_closed(p) && fe->send_line(p, buffer.data()))
            return true;
        total_ro++;
        p->remote_failures++;
        log_failed_send(attempt - 1);
        if ((opt_retries != -1 && attempt > opt_retries) || pool_threads_stopping()) {
            share_discarded(p);
            return false;
        }
    }
}

void nonce_submit_thread(void * /*arg*/)
{
    frontend_runtime *fe = frontend_runtime_instance();
    if (!fe)
        return;
    name_thread("nonce_submit_thread", 0);
    int count = 0;
    backend_runtime **runtimes = get_all_created_runtime(&count);
    if (count == 0 || !runtimes[0]->pop_ans)
        return;
    // Every chain delivers its answers to chain 0's queue.
    backend_runtime *rt = runtimes[0];

    job_work record{};
    while (!pool_threads_stopping()) {
        any_answer answer;
        memset(&answer, UNFILLED, sizeof answer);
        rt->pop_ans(rt, &answer);
        if (pool_threads_stopping())
            break;
        if (still_unfilled(answer))
            continue;

        uint64_t pool_id;
        memcpy(&pool_id, &answer, sizeof pool_id);
        pool *p = pool_id < static_cast<uint64_t>(total_pools) ? pools[pool_id].get()
                                                               : get_current_pool();
        if (!p) {
            std::lock_guard<std::mutex> lock(applog_lock);
            printf("current pool is NULL\n");
            fflush(stdout);
            continue;
        }

        int stale;
        {
            std::lock_guard<std::mutex> lock(p->job_lock);
            record = p->job_template;
            stale = fe->nonce_pop_handler(p, &record, &answer);
        }
        if (stale == 1) {
            double d = p->share_difficulty;
            total_stale++;
            p->stale_shares++;
            p->diff_stale += d;
            total_diff_stale += d;
            continue;
        }
        workio_submit_work(&record, p);
    }
}
