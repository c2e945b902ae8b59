// The task timer's rules with a clock the test moves, and the thread itself.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "monitor/subject.h"
#include "monitor/task_timer.h"

namespace
{

// The test's clock, in milliseconds.
int64_t fake_ms = 0;
timespec fake_clock()
{
    return {static_cast<time_t>(fake_ms / 1000), static_cast<long>(fake_ms % 1000) * 1000000};
}

std::vector<int> calls_a, calls_b;
void task_a(int elapsed) { calls_a.push_back(elapsed); }
void task_b(int elapsed) { calls_b.push_back(elapsed); }
// A task that takes 1500 ms of the test's clock.
void slow_task(int elapsed)
{
    calls_b.push_back(elapsed);
    fake_ms += 1500;
}

struct fake_timer : testing::Test {
    std::unique_ptr<task_timer> timer = new_task_timer();
    void SetUp() override
    {
        fake_ms = 100000;
        calls_a.clear();
        calls_b.clear();
        timer->clock = fake_clock;
    }
    // Runs rounds, sleeping as the timer asks, until the clock reaches end.
    void run_until(int64_t end)
    {
        while (fake_ms < end) {
            int sleep = task_timer_round(timer.get());
            ASSERT_GE(sleep, 0);
            fake_ms += sleep == 0 ? 1 : sleep;
        }
    }
};

TEST(task_timer_clock, elapsed_is_whole_milliseconds_across_seconds)
{
    struct {
        timespec a, b;
        int64_t ms;
    } cases[] = {
        {{10, 0}, {11, 0}, 1000},
        // Seconds and nanoseconds are converted apart, each part cut
        // toward zero.
        {{10, 999999999}, {11, 0}, 1},
        {{10, 900000000}, {11, 100000000}, 200},
        {{10, 500000000}, {15, 499999999}, 5000},
        {{10, 0}, {10, 999999}, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(task_timer_elapsed_ms(c.a, c.b), c.ms);
}

TEST_F(fake_timer, each_task_runs_at_its_period_with_the_measured_elapsed_time)
{
    ASSERT_EQ(add_new_task(timer.get(), task_a, 1000), 0);
    ASSERT_EQ(add_new_task(timer.get(), task_b, 5000), 0);
    // Nothing is due yet: the timer sleeps until the shorter period is over.
    EXPECT_EQ(task_timer_round(timer.get()), 1000);
    EXPECT_TRUE(calls_a.empty());
    fake_ms += 400;
    EXPECT_EQ(task_timer_round(timer.get()), 600);

    run_until(100000 + 10000);
    EXPECT_EQ(calls_a, std::vector<int>(9, 1000)); // at 1 s .. 9 s
    EXPECT_EQ(calls_b, std::vector<int>{5000});
    run_until(100000 + 10001);
    EXPECT_EQ(calls_a.size(), 10u);
    EXPECT_EQ(calls_b, (std::vector<int>{5000, 5000}));
}

TEST_F(fake_timer, a_long_task_delays_the_others_which_then_get_the_full_elapsed_time)
{
    add_new_task(timer.get(), slow_task, 1000);
    add_new_task(timer.get(), task_a, 1000);
    fake_ms += 1000;
    int sleep = task_timer_round(timer.get());
    ASSERT_EQ(calls_b, std::vector<int>{1000});
    // The second task was taken after the first ran 1.5 s.
    ASSERT_EQ(calls_a, std::vector<int>{2500});
    // The first is overdue already: no sleep.
    EXPECT_EQ(sleep, 0);
    task_timer_round(timer.get());
    EXPECT_EQ(calls_b, (std::vector<int>{1000, 1500}));
}

TEST_F(fake_timer, exec_all_task_runs_every_task_now_and_restarts_its_period)
{
    add_new_task(timer.get(), task_a, 1000);
    add_new_task(timer.get(), task_b, 120000);
    fake_ms += 300;
    exec_all_task(timer.get());
    EXPECT_EQ(calls_a, std::vector<int>{300});
    EXPECT_EQ(calls_b, std::vector<int>{300});
    EXPECT_EQ(task_timer_round(timer.get()), 1000);
}

TEST(task_timer_table, refuses_a_null_task_and_a_full_table)
{
    auto timer = new_task_timer();
    EXPECT_EQ(add_new_task(timer.get(), nullptr, 10), -1);
    for (int i = 0; i < TASK_TIMER_MAX_TASKS; ++i)
        ASSERT_EQ(add_new_task(timer.get(), task_a, 10), 0);
    EXPECT_EQ(add_new_task(timer.get(), task_a, 10), -1);
    EXPECT_EQ(timer->count, TASK_TIMER_MAX_TASKS);
    EXPECT_EQ(task_timer_round(new_task_timer().get()), -1);
}

std::atomic<int> thread_calls{0};
void counting_task(int) { thread_calls.fetch_add(1); }

TEST(task_timer_thread, runs_its_tasks_until_stopped_and_force_runs_them_once)
{
    auto timer = new_task_timer();
    add_new_task(timer.get(), counting_task, 10);
    add_new_task(timer.get(), counting_task, 3600000);
    // Stopped: force runs both once, on this thread.
    force_exec_all_task(timer.get());
    EXPECT_EQ(thread_calls.load(), 2);

    ASSERT_EQ(start_task_timer(timer.get()), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (thread_calls.load() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(thread_calls.load(), 5);

    // Running: both run once more and the timer goes on.
    const int before = thread_calls.load();
    force_exec_all_task(timer.get());
    EXPECT_GE(thread_calls.load(), before + 2);
    EXPECT_TRUE(timer->running.load());
    // A stop does not wait out the hour-long period of the second task.
    const auto t0 = std::chrono::steady_clock::now();
    destroy_task_timer(std::move(timer));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

std::vector<std::pair<int, backend_runtime *>> notified;
void observer_1(backend_runtime *rt) { notified.emplace_back(1, rt); }
void observer_2(backend_runtime *rt) { notified.emplace_back(2, rt); }

TEST(subject, notifies_every_observer_in_the_order_added)
{
    auto subject = new_observable_subject();
    auto *rt = reinterpret_cast<backend_runtime *>(0x1000);
    subject_notify_all(subject.get(), rt); // nobody: nothing happens
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(subject_observe(subject_observe(subject.get(), observer_2), observer_1),
              subject.get());
    subject_notify_all(subject.get(), rt);
    EXPECT_EQ(notified, (std::vector<std::pair<int, backend_runtime *>>{{2, rt}, {1, rt}}));
    subject_observe(subject.get(), nullptr);
    EXPECT_EQ(subject->count, 2);
    destroy_observable_subject(std::move(subject));
}

} // namespace
