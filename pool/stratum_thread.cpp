// The stratum thread of one pool: connect and log in while the pool is current,
// read its lines, and reconnect after a failure with a pause.
#include <chrono>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <string_view>

#include "common/general/json_ref.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/thread.h"
#include "pool/frontend.h"
#include "pool/linebuf.h"
#include "pool/pipeline.h"
#include "pool/transport.h"

namespace
{

// After a long line: the allocator keeps freed memory for reuse unless
// asked to return it, and a hostile pool's line (and its parse) would
// otherwise stay resident for good.
void give_memory_back()
{
    malloc_trim(0);
}

// After a failed connect or login, or a lost connection: the socket closed,
// no job pending, the pool idle (failing over when it was current). Runs at
// most once per retry pause, or once per connection that lasted longer.
void drop_connection(frontend_runtime *fe, pool *p)
{
    fe->disconnect(p);
    // The connection may have ended on a line cut off for its length.
    give_memory_back();
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    pool_died(p);
}

// The failed-attempt path: a pause before the next one, so that a pool that
// refuses or drops every connection is not hammered.
void pause_after_failure(int &failures, const pool *p)
{
    failures++;
    applog(LOG_LEVEL_ERR, "...retry after %d seconds, pool_no %d, failures %d", opt_fail_pause,
           p->pool_no, failures);
    pool_threads_sleep(std::chrono::seconds(opt_fail_pause));
}

// Whether a connection logged in at `since` has not yet lasted the retry
// pause: ending now, it counts as a failed attempt.
bool short_lived(std::chrono::steady_clock::time_point since)
{
    return std::chrono::steady_clock::now() - since < std::chrono::seconds(opt_fail_pause);
}

// How often a connection that waits to be current is looked at. Nobody reads
// it meanwhile, and the pool's close cannot wake a condition-variable wait:
// this bounds how long a closed backup connection passes for a live one.
constexpr auto BACKUP_CHECK_PERIOD = std::chrono::seconds(1);

enum class turn { current, readable, closed, stopping };

// Waits until `p` is the current pool, watching its connection meanwhile:
// a pool that closes it has failed, and must be seen so before the watcher
// or a fail-over can make it current on a dead connection; a line it sends
// meanwhile (a reply to a share sent to it after a fail-over) is read.
turn wait_until_current(pool *p)
{
    std::unique_lock<std::mutex> lock(currentpool_lock);
    for (;;) {
        if (pool_threads_stopping())
            return turn::stopping;
        if (current_pool == p)
            return turn::current;
        currentpool_cond.wait_for(lock, BACKUP_CHECK_PERIOD);
        if (current_pool == p || pool_threads_stopping())
            continue;
        lock.unlock();
        bool closed = pool_connection_closed(p);
        lock.lock();
        if (closed)
            return turn::closed;
        lock.unlock();
        // Only this thread reads the pool's connection and its buffer.
        bool readable = stratum_socket_full(p, 0);
        lock.lock();
        if (readable && current_pool != p)
            return turn::readable;
    }
}

// Whether a line from the pool is a share result: a "result" or an "error",
// no "params", and no "method" but "submit" (a reply to a job request names
// its method and carries a job). Every other line, the pool's jobs and
// difficulties among them, is kept for the pool's turn, as before.
bool is_reply(const std::string &line)
{
    json_error_t err;
    json_ref value(json_loads(line.c_str(), 0, &err));
    json_t *v = value.get();
    if (!v || !json_is_object(v) || json_object_get(v, "params"))
        return false;
    if (json_t *method = json_object_get(v, "method");
        method &&
        (!json_is_string(method) || std::string_view(json_string_value(method)) != "submit"))
        return false;
    return json_object_get(v, "result") || json_object_get(v, "error");
}

// Lines a pool sends unasked while it is not current (jobs, difficulty) wait
// here, in order, for the pool's turn, as they used to wait unread in the
// socket; past this many lines, or this many bytes (about what the socket's
// receive buffer held when they waited there), the oldest go: a later job
// supersedes them. The byte bound keeps a long wait from growing the
// daemon: a backup pool's job every 10 s filled 1024 lines of 590 bytes in
// under three hours, 4 KiB a minute of resident memory in the soak run.
constexpr size_t DEFERRED_LINES_MAX = 1024;
constexpr size_t DEFERRED_BYTES_MAX = 128 * 1024;

struct deferred_lines {
    std::deque<std::string> lines;
    size_t bytes = 0;
};

void defer_line(deferred_lines &d, std::string line)
{
    d.bytes += line.size();
    d.lines.push_back(std::move(line));
    while (d.lines.size() > 1 &&
           (d.lines.size() > DEFERRED_LINES_MAX || d.bytes > DEFERRED_BYTES_MAX)) {
        d.bytes -= d.lines.front().size();
        d.lines.pop_front();
    }
}

std::string take_deferred_line(deferred_lines &d)
{
    std::string line = std::move(d.lines.front());
    d.lines.pop_front();
    d.bytes -= line.size();
    return line;
}
// At most this many lines are read from a connection being dropped: the
// socket's receive buffer holds what the pool sent before it closed.
constexpr int CLOSED_LINES_MAX = 4096;
// At most this many lines are read from a backup pool at one look, so that
// a pool that sends without end cannot keep its thread from its checks.
constexpr int BACKUP_LINES_MAX = 4096;

// After a fail-over, answers to the previous pool's jobs still go to that
// pool. Its replies to them are handled as they come, so no accepted or
// rejected share waits for the pool's next turn, which may never come;
// its unasked lines are kept for that turn. Every line that has come is read
// in one go: one a look would leave the replies to a burst of shares (a
// dozen a second at a fail-over) uncounted for as many seconds as there are
// of them. False when the connection failed.
bool read_while_not_current(frontend_runtime *fe, pool *p, deferred_lines &deferred)
{
    int n = 0;
    do {
        std::optional<std::string> line = fe->recv_line(p);
        if (!line)
            return false;
        if (is_reply(*line)) {
            fe->handle_response(line->c_str(), p);
            continue;
        }
        defer_line(deferred, std::move(*line));
        // A close met on the way is left to the next look, which counts
        // the replies in front of it and reports the pool as failed.
    } while (++n < BACKUP_LINES_MAX && !pool_connection_closed(p) && stratum_socket_full(p, 0));
    return true;
}

// When a pool closes its connection while it is not current, its last
// replies are still in the socket: they are read and counted before the
// connection is dropped. Its unasked lines are left out: the pool is gone,
// and a job of it must not reach the chips.
void count_replies_of_closed_pool(frontend_runtime *fe, pool *p)
{
    for (int n = 0; n < CLOSED_LINES_MAX && stratum_socket_full(p, 0); n++) {
        std::optional<std::string> line = fe->recv_line(p);
        if (!line)
            return;
        if (is_reply(*line))
            fe->handle_response(line->c_str(), p);
    }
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
    // When the current connection was logged in: one that ends sooner than
    // the retry pause counts as a failed attempt, not as an interruption.
    auto logged_in_at = std::chrono::steady_clock::now();
    deferred_lines deferred; // see DEFERRED_LINES_MAX
    while (!pool_threads_stopping()) {
        if (p->sock == -1) {
            bool connected = fe->connect(p);
            if (connected)
                p->connections++;
            if (connected && fe->login(p)) {
                stratum_mark_logged_in(p);
                applog(LOG_LEVEL_NOTICE, "pool %d is active, pool url %s", p->pool_no,
                       p->stratum_url.c_str());
                pools_active = true;
                pool_tclear(p, POOL_FLAG_IDLE);
                logged_in_at = std::chrono::steady_clock::now();
                continue;
            }
            if (pool_threads_stopping())
                break;
            drop_connection(fe, p);
            pause_after_failure(failures, p);
            continue;
        }

        turn t = wait_until_current(p);
        if (t == turn::stopping)
            break;
        if (t == turn::readable) {
            if (read_while_not_current(fe, p, deferred))
                continue;
        } else if (t == turn::closed) {
            applog(LOG_LEVEL_ERR, "Pool %d %s closed its connection while not current", p->pool_no,
                   p->rpc_url.c_str());
            count_replies_of_closed_pool(fe, p);
        } else if (!deferred.lines.empty()) {
            // The pool's turn: what it sent meanwhile comes first, in order.
            std::string line = take_deferred_line(deferred);
            if (!fe->handle_method(p, line.c_str()))
                fe->handle_response(line.c_str(), p);
            continue;
        } else if (stratum_socket_full(p, opt_timeout)) {
            std::optional<std::string> line = fe->recv_line(p);
            if (line) {
                if (!fe->handle_method(p, line->c_str()))
                    fe->handle_response(line->c_str(), p);
                bool long_line = line->size() > SOCKBUF_KEEP;
                line.reset();
                if (long_line)
                    give_memory_back();
                // Lines on a connection that has not lasted the pause yet do
                // not end a run of failures: it may still be cut short.
                if (!short_lived(logged_in_at))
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
        deferred = {}; // a new login brings the pool's job again
        drop_connection(fe, p);
        applog(LOG_LEVEL_ERR, "Stratum connection interrupted");
        // A connection that lasted reconnects at once. One that ended within
        // the retry pause (a pool that bans the worker, a balancer in front
        // of a dead pool, a refused login answered and then closed) would
        // otherwise be reopened as fast as the pool can close it.
        if (short_lived(logged_in_at)) {
            pause_after_failure(failures, p);
            continue;
        }
        failures = 0;
    }
    fe->disconnect(p);
}
