// The monitor's task timer: one thread that calls periodic tasks, each with
// its own period in milliseconds, and hands each the milliseconds since it
// last ran. Tasks run one after another, never two at once; a long task
// delays the others.
//
// The tables are filled before the timer starts and not changed while it
// runs. `running` is written by the controlling thread and read by the
// timer thread; a stop also wakes the thread from its sleep, so stopping
// takes no longer than the task being run.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

inline constexpr int TASK_TIMER_MAX_TASKS = 256;

using task_callback = void (*)(int elapsed_ms);

struct task_time_pair {
    timespec last{}; // the task's last run
    timespec now{};  // scratch
};

struct task_timer {
    std::array<task_callback, TASK_TIMER_MAX_TASKS> task_fn{};
    std::array<int, TASK_TIMER_MAX_TASKS> task_period{};
    std::array<task_time_pair, TASK_TIMER_MAX_TASKS> task_time{};
    int count = 0;
    std::atomic<uint8_t> running{0};
    std::thread thread;

    // The monotonic clock; tests put a clock of their own here.
    timespec (*clock)() = nullptr;
    // Wakes the thread's sleep when the timer stops.
    std::mutex sleep_lock;
    std::condition_variable sleep_wake;
};

std::unique_ptr<task_timer> new_task_timer();
// Appends a task whose last run is now; -1 when the table is full or fn is
// null, else 0.
int add_new_task(task_timer *timer, task_callback fn, int period_ms);
// Resets every last-run time to now and starts the thread: 0, or -1 when
// the thread cannot be created (the timer then stays stopped).
int start_task_timer(task_timer *timer);
void stop_task_timer(task_timer *timer);
void destroy_task_timer(std::unique_ptr<task_timer> timer);
// Runs every task once, now, in slot order.
void exec_all_task(task_timer *timer);
// exec_all_task on a stopped timer; a running one is stopped, runs every
// task once and starts again.
void force_exec_all_task(task_timer *timer);

// One round of the thread: runs every task whose period has passed and
// returns how long to sleep before the next round (ms, at least 0), or -1
// when there is no task at all.
int task_timer_round(task_timer *timer);
// Whole milliseconds from a to b.
int64_t task_timer_elapsed_ms(const timespec &a, const timespec &b);
