// The task timer: see task_timer.h.
#include "monitor/task_timer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>
#include <system_error>

#include "core/log.h"
#include "core/thread.h"

namespace
{

// With no task at all the thread looks again after this long (or at a stop).
constexpr auto IDLE_SLEEP = std::chrono::hours(1);

timespec monotonic_now()
{
    // The monotonic clock does not jump when the wall time is set, so periods stay true.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

timespec now_of(const task_timer *timer)
{
    return timer->clock ? timer->clock() : monotonic_now();
}

void reset_last_runs(task_timer *timer)
{
    // Without this reset, the time between adding a task and starting the timer would count
    // towards its first period.
    const timespec now = now_of(timer);
    for (int i = 0; i < timer->count; ++i)
        timer->task_time[static_cast<size_t>(i)].last = now;
}

void timer_sleep(task_timer *timer, int ms)
{
    std::unique_lock<std::mutex> lock(timer->sleep_lock);
    // The wait checks this under sleep_lock before sleeping and after each wake, so an earlier
    // stop is noticed at once and a spurious wake goes back to sleep.
    auto stopped = [timer] { return !timer->running.load(std::memory_order_acquire); };
    if (ms < 0)
        timer->sleep_wake.wait_for(lock, IDLE_SLEEP, stopped);
    else
        timer->sleep_wake.wait_for(lock, std::chrono::milliseconds(ms), stopped);
}

void task_timer_thread(task_timer *timer)
{
    name_thread("task_timer_thread", 0);
    for (;;) {
        // The round comes before the check, so a stop requested during a task lets the other due
        // tasks of that round run first.
        const int sleep_ms = task_timer_round(timer);
        if (!timer->running.load(std::memory_order_acquire))
            return;
        timer_sleep(timer, sleep_ms);
    }
}

} // namespace

int64_t task_timer_elapsed_ms(const timespec &a, const timespec &b)
{
    // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 3.1 s gives 2000
    // - 800 = 1200 ms.
    return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
}

std::unique_ptr<task_timer> new_task_timer()
{
    return std::unique_ptr<task_timer>(new (std::nothrow) task_timer{});
}

int add_new_task(task_timer *timer, task_callback fn, int period_ms)
{
    if (!timer || !fn || timer->count >= TASK_TIMER_MAX_TASKS)
        return -1;
    const auto slot = static_cast<size_t>(timer->count);
    timer->task_fn[slot] = fn;
    timer->task_period[slot] = period_ms;
    timer->task_time[slot].last = now_of(timer);
    ++timer->count;
    return 0;
}

int task_timer_round(task_timer *timer)
{
    const int count = timer->count;
    for (int i = 0; i < count; ++i) {
        task_time_pair &t = timer->task_time[static_cast<size_t>(i)];
        t.now = now_of(timer);
        const int64_t elapsed = task_timer_elapsed_ms(t.last, t.now);
        if (elapsed >= timer->task_period[static_cast<size_t>(i)]) {
            // Taken before the call, so the task's own running time counts towards its next
            // period. Missed periods are not made up: a 1000 ms task run late at 1300 is next due
            // at 2300.
            t.last = t.now;
            timer->task_fn[static_cast<size_t>(i)](
                static_cast<int>(std::min<int64_t>(elapsed, INT_MAX)));
        }
    }
    if (count == 0)
        return -1;
    int64_t sleep = INT64_MAX;
    for (int i = 0; i < count; ++i) {
        task_time_pair &t = timer->task_time[static_cast<size_t>(i)];
        // The clock is read again because the tasks above may have taken long. A task that became
        // overdue meanwhile gives a negative remainder, which the clamp turns into no sleep.
        t.now = now_of(timer);
        sleep = std::min(sleep, timer->task_period[static_cast<size_t>(i)] -
                                    task_timer_elapsed_ms(t.last, t.now));
    }
    return static_cast<int>(std::clamp<int64_t>(sleep, 0, INT_MAX));
}

int start_task_timer(task_timer *timer)
{
    if (!timer)
        return -1;
    // Set before the thread exists, since the thread leaves after its first round if it finds
    // running at 0.
    timer->running.store(1, std::memory_order_release);
    reset_last_runs(timer);
    try {
        timer->thread = std::thread(task_timer_thread, timer);
    } catch (const std::system_error &e) {
        timer->running.store(0, std::memory_order_release);
        applog(LOG_LEVEL_ERR, "task timer thread create failed: %s", e.what());
        return -1;
    }
    return 0;
}

void stop_task_timer(task_timer *timer)
{
    if (!timer || !timer->running.load(std::memory_order_acquire))
        return;
    {
        // Clearing the flag under the lock keeps it from falling between the sleeper's check and
        // its wait, where the wake-up would be lost and the sleep would run its full length.
        std::lock_guard<std::mutex> lock(timer->sleep_lock);
        timer->running.store(0, std::memory_order_release);
    }
    timer->sleep_wake.notify_all();
    // A thread cannot join itself, so a stop called from within a task skips the join.
    if (timer->thread.joinable() && timer->thread.get_id() != std::this_thread::get_id())
        timer->thread.join();
}

void destroy_task_timer(std::unique_ptr<task_timer> timer)
{
    stop_task_timer(timer.get());
    timer.reset();
}

void exec_all_task(task_timer *timer)
{
    if (!timer)
        return;
    for (int i = 0; i < timer->count; ++i) {
        task_time_pair &t = timer->task_time[static_cast<size_t>(i)];
        t.now = now_of(timer);
        const int64_t elapsed = task_timer_elapsed_ms(t.last, t.now);
        t.last = t.now;
        timer->task_fn[static_cast<size_t>(i)](
            static_cast<int>(std::clamp<int64_t>(elapsed, 0, INT_MAX)));
    }
}

void force_exec_all_task(task_timer *timer)
{
    if (!timer)
        return;
    if (!timer->running.load(std::memory_order_acquire)) {
        exec_all_task(timer);
        return;
    }
    // When called from another thread, this joins the timer thread first, so the tasks below do
    // not overlap with a round. The restart then counts every period afresh.
    stop_task_timer(timer);
    exec_all_task(timer);
    start_task_timer(timer);
}
