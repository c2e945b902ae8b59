#include <chrono>
#include <mutex>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/thread.h"
#include "pool/frontend.h"
#include "pool/pipeline.h"
#include "pool/transport.h"

namespace {

// After a failed connect or login, or a lost connection: the socket closed,
// no job pending, the pool idle (failing over when it was current).
void drop_connection(frontend_runtime *fe, pool *p)
{
    fe->disconnect(p);
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    pool_died(p);
}

// Waits until `p` is the current pool; false when the threads are stopping.
bool wait_until_current(pool *p)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    currentpool_cond.wait(lock, [p] { return current_pool == p || pool_threads_stopping(); });
    return !pool_threads_stopping();
}

} // namespace

void stratum_thread(void *arg)
{
    auto *thr = static_cast<thread_record *>(arg);
    frontend_runtime *fe = frontend_runtime_instance();
    if (!fe || !thr || !thr->queue)
        return;
    auto *p = static_cast<pool *>(tq_pop(thr->queue.get(), std::nullopt));
    if (!p)
        return;
    p->stratum_url = p->rpc_url;
    name_thread("stratum_thread", p->pool_no);

    pool_tset(p, POOL_FLAG_IDLE);
    pool_tclear(p, POOL_FLAG_NEW_JOB);

    int failures = 0;
    while (!pool_threads_stopping()) {
        if (p->sock == -1) {
            if (fe->connect(p) && fe->login(p)) {
                applog(LOG_LEVEL_NOTICE, "pool %d is active, pool url %s", p->pool_no,
                       p->stratum_url.c_str());
                pools_active = true;
                pool_tclear(p, POOL_FLAG_IDLE);
                continue;
            }
            if (pool_threads_stopping())
                break;
            drop_connection(fe, p);
            failures++;
            applog(LOG_LEVEL_ERR, "...retry after %d seconds, pool_no %d, failures %d",
                   opt_fail_pause, p->pool_no, failures);
            pool_threads_sleep(std::chrono::seconds(opt_fail_pause));
            continue;
        }

        if (!wait_until_current(p))
            break;
        if (stratum_socket_full(p, opt_timeout)) {
            std::optional<std::string> line = fe->recv_line(p);
            if (line) {
                if (!fe->handle_method(p, line->c_str()))
                    fe->handle_response(line->c_str(), p);
                failures = 0;
                continue;
            }
        } else {
            if (pool_threads_stopping())
                break;
            applog(LOG_LEVEL_ERR, "Stratum connection timeout");
        }
        if (pool_threads_stopping())
            break;

        total_go++;
        p->get_failures++;
        drop_connection(fe, p);
        applog(LOG_LEVEL_ERR, "Stratum connection interrupted");
        failures = 0;
    }
    fe->disconnect(p);
}
