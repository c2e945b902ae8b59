// A queue wraps one pipe with its own mutex, condition (monotonic clock) and
// element count, so a reader can wait for an exact number of elements, wait
// with a time-out, poll, or be woken on request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "common/general/dependences/pipe/pipe.h"

inline constexpr int QUEUE_TIMEDOUT = 110; // ETIMEDOUT

struct queue_t {
    pipe_t *pipe = nullptr;
    pipe_producer_t *producer = nullptr;
    pipe_consumer_t *consumer = nullptr;
    std::atomic<int32_t> count{0}; // elements pushed and not yet popped through this queue
    std::mutex mutex;
    std::condition_variable cond; // waits on the monotonic clock
    uint8_t wakeup = 0;
    size_t capacity = 0; // elements a bounded queue holds; 0 when unbounded
};

// Null when elem_size is 0 or memory runs out.
queue_t *queue_new(size_t elem_size, size_t limit);
void queue_free(queue_t *q);
// Leaves q->pipe null when the pipe cannot be made.
void __init_pipe_of_queue(queue_t *q, size_t elem_size, size_t limit);
void __deinit_pipe_of_queue(queue_t *q);

int queue_enqueue(queue_t *q, const void *src, size_t count);
// Waits until count elements are there, then pops exactly count. A forced
// wake-up seen while waiting is consumed and returns at once, copying nothing.
int queue_dequeue(queue_t *q, void *dst, size_t count);
// 0 after popping count elements, QUEUE_TIMEDOUT when the deadline passed.
int queue_dequeue_for(queue_t *q, void *dst, size_t count, struct timespec timeout);
// 1 with count elements popped, 0 at once when fewer are there.
int queue_try_dequeue(queue_t *q, void *dst, size_t count);
int queue_clear(queue_t *q);
int32_t queue_element_num(queue_t *q);
void queue_force_wakeup(queue_t *q);
