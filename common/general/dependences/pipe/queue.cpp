// The queue over one pipe: a count and a condition so that a reader waits for
// an exact number of elements, with or without a time-out, or is woken on request.
#include "common/general/dependences/pipe/queue.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// The count promised elements the pipe does not hold, so nothing read from
// this queue can be trusted any more. Other threads may still be using the
// process, hence no static destructors on the way out.
[[noreturn]] void queue_books_broken()
{
    std::fputs("unkown error\n", stdout);
    std::fflush(nullptr);
    _exit(255);
}

bool holds(const queue_t *q, size_t count)
{
    int32_t n = q->count.load(std::memory_order_relaxed);
    return n >= 0 && static_cast<size_t>(n) >= count;
}

// Waiters on a bounded queue are readers and writers waiting for room, so a
// single signal could reach the wrong kind; an unbounded queue has readers
// only, and each backend queue has exactly one.
void signal_waiters(queue_t *q)
{
    if (q->capacity)
        q->cond.notify_all();
    else
        q->cond.notify_one();
}

// Pops exactly the count elements the caller has checked are counted; the
// queue mutex is held. The pipe is never waited on here: a short delivery
// means the books are wrong.
void take(queue_t *q, void *dst, size_t count)
{
    if (pipe_try_pop(q->consumer, dst, count) != count)
        queue_books_broken();
    q->count.fetch_sub(static_cast<int32_t>(count), std::memory_order_relaxed);
    if (q->capacity)
        q->cond.notify_all(); // room for a writer
}

void put(queue_t *q, const void *src, size_t count)
{
    pipe_push(q->producer, src, count);
    q->count.fetch_add(static_cast<int32_t>(count), std::memory_order_relaxed);
    signal_waiters(q);
}

// Time-outs beyond these are as good as never (or as good as already passed)
// and would overflow the clock arithmetic.
// Both bounds fit the field they clamp, whose width differs between 32-bit
// and 64-bit systems.
constexpr time_t max_timeout_s =
    static_cast<time_t>(std::min<long long>(std::numeric_limits<time_t>::max(), 1LL << 31));
constexpr long max_timeout_ns = static_cast<long>(
    std::min<long long>(std::numeric_limits<long>::max(), 1'000'000'000'000'000'000LL));

} // namespace

queue_t *queue_new(size_t elem_size, size_t limit)
{
    try {
        auto q = std::make_unique<queue_t>();
        __init_pipe_of_queue(q.get(), elem_size, limit);
        if (!q->pipe)
            return nullptr;
        return q.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void queue_free(queue_t *q)
{
    if (!q)
        return;
    std::unique_ptr<queue_t> owned(q);
    __deinit_pipe_of_queue(q);
}

void __init_pipe_of_queue(queue_t *q, size_t elem_size, size_t limit)
{
    q->pipe = pipe_new(elem_size, limit);
    if (!q->pipe) {
        q->producer = nullptr;
        q->consumer = nullptr;
        q->capacity = 0;
        return;
    }
    q->producer = pipe_producer_new(q->pipe);
    q->consumer = pipe_consumer_new(q->pipe);
    q->capacity = limit ? pipe_max_capacity(q->pipe) / elem_size : 0;
}

void __deinit_pipe_of_queue(queue_t *q)
{
    pipe_free(q->pipe);
    pipe_consumer_free(q->consumer);
    pipe_producer_free(q->producer);
    q->pipe = nullptr;
    q->consumer = nullptr;
    q->producer = nullptr;
}

int queue_enqueue(queue_t *q, const void *src, size_t count)
{
    std::unique_lock lock(q->mutex);
    if (!q->capacity) {
        put(q, src, count);
        return 0;
    }
    // A full bounded pipe would block inside the push with this mutex held,
    // and the reader needs the mutex to make room: wait for room here
    // instead and hand over what fits each time.
    auto *from = static_cast<const uint8_t *>(src);
    const size_t elem = pipe_elem_size(q->pipe);
    while (count > 0) {
        q->cond.wait(lock, [q] { return !holds(q, q->capacity); });
        size_t k = std::min(count, q->capacity - static_cast<size_t>(q->count.load()));
        put(q, from, k);
        from += k * elem;
        count -= k;
    }
    return 0;
}

int queue_dequeue(queue_t *q, void *dst, size_t count)
{
    std::unique_lock lock(q->mutex);
    while (!holds(q, count)) {
        if (q->wakeup) {
            q->wakeup = 0;
            return 0;
        }
        q->cond.wait(lock);
    }
    take(q, dst, count);
    return 0;
}

int queue_dequeue_for(queue_t *q, void *dst, size_t count, struct timespec timeout)
{
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::clamp(timeout.tv_sec, -max_timeout_s, max_timeout_s)) +
        std::chrono::nanoseconds(std::clamp(timeout.tv_nsec, -max_timeout_ns, max_timeout_ns));
    std::unique_lock lock(q->mutex);
    if (!q->cond.wait_until(lock, deadline, [&] { return holds(q, count); }))
        return QUEUE_TIMEDOUT;
    take(q, dst, count);
    return 0;
}

int queue_try_dequeue(queue_t *q, void *dst, size_t count)
{
    std::lock_guard lock(q->mutex);
    if (!holds(q, count))
        return 0;
    take(q, dst, count);
    return 1;
}

int queue_clear(queue_t *q)
{
    std::lock_guard lock(q->mutex);
    std::vector<uint8_t> scrap(pipe_elem_size(q->pipe));
    while (q->count.load(std::memory_order_relaxed) > 0)
        take(q, scrap.data(), 1);
    return 0;
}

int32_t queue_element_num(queue_t *q)
{
    return q->count.load(std::memory_order_relaxed);
}

void queue_force_wakeup(queue_t *q)
{
    std::lock_guard lock(q->mutex);
    q->wakeup = 1;
    signal_waiters(q);
}
