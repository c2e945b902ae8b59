// Tests of the queue: exact-count and all-or-nothing dequeues, time-outs,
// forced wake-ups, clearing and freeing with elements inside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "common/general/dependences/pipe/queue.h"
#include "pipe/counting_words.h"
#include "support/death_style.h"

namespace {

// A zero wait makes queue_dequeue_for answer at once: 0 when enough elements are stored,
// QUEUE_TIMEDOUT when they are not.
constexpr timespec no_wait{0, 0};
// Long enough never to pass in a test that expects the elements to arrive.
constexpr timespec ample{600, 0};

// Gives each test an unbounded queue of 4-byte elements. TearDown frees whatever q_ points to at
// the end, so a test that frees the queue itself must put a new one in q_ first.
class QueueTest : public testing::Test {
  protected:
    void SetUp() override
    {
        q_ = queue_new(sizeof(uint32_t), 0);
        // A fatal failure in SetUp skips the test body, so no test body runs on a null queue.
        ASSERT_NE(q_, nullptr);
    }
    void TearDown() override { queue_free(q_); }

    // The count passed on is in elements, not bytes. The vector is a parameter, so callers can
    // hand over a temporary and it stays alive until the enqueue returns.
    void put(std::vector<uint32_t> words) { queue_enqueue(q_, words.data(), words.size()); }

    queue_t *q_ = nullptr;
};

TEST(QueueNew, ZeroElementSizeMakesNoQueue)
{
    EXPECT_EQ(queue_new(0, 0), nullptr);
}

TEST_F(QueueTest, StartsEmpty)
{
    EXPECT_EQ(queue_element_num(q_), 0);
    EXPECT_EQ(q_->wakeup, 0);
    EXPECT_NE(q_->pipe, nullptr);
    EXPECT_EQ(q_->producer, q_->pipe);
    EXPECT_EQ(q_->consumer, q_->pipe);
}

// Elements are counted across enqueues, not per enqueue: after 1 to 5 and 6 to 7 go in, a take of
// 4 leaves 3, and the next take of 3 joins the 5 of the first put with the 6 and 7 of the second.
TEST_F(QueueTest, DequeueTakesExactlyTheCountInOrder)
{
    put(counting_words(1, 5));
    put(counting_words(6, 2));
    EXPECT_EQ(queue_element_num(q_), 7);
    std::vector<uint32_t> out(4, 0);
    EXPECT_EQ(queue_dequeue(q_, out.data(), 4), 0);
    EXPECT_EQ(out, counting_words(1, 4));
    EXPECT_EQ(queue_element_num(q_), 3);
    EXPECT_EQ(queue_dequeue(q_, out.data(), 3), 0);
    // The second take rewrites three of the four slots; the last still holds 4 from the first
    // take, so the comparison stops before it.
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 3), counting_words(5, 3));
    EXPECT_EQ(queue_element_num(q_), 0);
}

// Here 1 means taken and 0 means nothing taken, the reverse of queue_dequeue and
// queue_dequeue_for, where 0 is the success value.
TEST_F(QueueTest, TryDequeueTakesAllOrNothing)
{
    put(counting_words(1, 2));
    std::vector<uint32_t> out(3, 0);
    EXPECT_EQ(queue_try_dequeue(q_, out.data(), 3), 0);
    EXPECT_EQ(out, std::vector<uint32_t>(3, 0));
    EXPECT_EQ(queue_element_num(q_), 2);
    EXPECT_EQ(queue_try_dequeue(q_, out.data(), 2), 1);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 0}));
    EXPECT_EQ(queue_try_dequeue(q_, out.data(), 1), 0);
}

TEST_F(QueueTest, DequeueForTimesOutWithoutCopying)
{
    uint32_t out = 77;
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, no_wait), QUEUE_TIMEDOUT);
    EXPECT_EQ(QUEUE_TIMEDOUT, 110);
    // One million nanoseconds is a real wait of 1 ms; the negative time on the next line counts as
    // already passed.
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, timespec{0, 1'000'000}), QUEUE_TIMEDOUT);
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, timespec{-5, 0}), QUEUE_TIMEDOUT);
    EXPECT_EQ(out, 77u);

    // One stored element does not satisfy a request for two. The time-out must leave it in the
    // queue, so the request for one that follows still finds the 9.
    put({9});
    std::vector<uint32_t> two(2, 0);
    EXPECT_EQ(queue_dequeue_for(q_, two.data(), 2, no_wait), QUEUE_TIMEDOUT);
    EXPECT_EQ(queue_element_num(q_), 1);
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, no_wait), 0);
    EXPECT_EQ(out, 9u);
}

// The reader may start before, between or after the two puts. In each order it has to return all
// three elements together, although no single put supplies them.
TEST_F(QueueTest, DequeueForReturnsWhenTheElementsArrive)
{
    std::vector<uint32_t> out(3, 0);
    int rc = -1;
    std::thread reader([&] { rc = queue_dequeue_for(q_, out.data(), 3, ample); });
    put({1});
    put({2, 3});
    // rc and out are written by the reader thread, so they may be read only after the join.
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, counting_words(1, 3));
}

TEST_F(QueueTest, DequeueForTakesTheExtremesOfTheTimeFields)
{
    // time_t and long are 32 bits on the controller: the longest wait must
    // still wait, not wrap into one that has already passed.
    constexpr timespec longest{std::numeric_limits<time_t>::max(),
                               std::numeric_limits<long>::max()};
    constexpr timespec most_negative{std::numeric_limits<time_t>::min(),
                                     std::numeric_limits<long>::min()};
    uint32_t out = 0;
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, most_negative), QUEUE_TIMEDOUT);
    std::thread writer([&] {
        // The pause gives the dequeue below time to find the queue empty and start waiting. A
        // deadline that had wrapped into the past would then return QUEUE_TIMEDOUT before the 5
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        put({5});
    });
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, longest), 0);
    writer.join();
    EXPECT_EQ(out, 5u);
}

// The flag neither ends a timed dequeue early with 0 nor is used up by it; it stays at 1 for the
// next queue_dequeue that has to wait.
TEST_F(QueueTest, DequeueForIgnoresTheWakeUpFlag)
{
    queue_force_wakeup(q_);
    uint32_t out = 0;
    EXPECT_EQ(queue_dequeue_for(q_, &out, 1, no_wait), QUEUE_TIMEDOUT);
    EXPECT_EQ(q_->wakeup, 1);
}

TEST_F(QueueTest, ForcedWakeUpReturnsABlockedDequeueOnce)
{
    uint32_t out = 77;
    int rc = -1;
    std::thread reader([&] { rc = queue_dequeue(q_, &out, 1); });
    // The flag stays set until a waiting dequeue takes it, so it does not matter whether the
    // reader is already blocked at this point.
    queue_force_wakeup(q_);
    reader.join();
    EXPECT_EQ(rc, 0);
    // A forced return gives 0, just as a successful dequeue does. The untouched 77 is what shows
    // that no element was copied.
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(q_->wakeup, 0); // consumed

    // The next dequeue waits again, for a real element.
    std::thread second([&] { rc = queue_dequeue(q_, &out, 1); });
    put({5});
    second.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, 5u);
    EXPECT_EQ(queue_element_num(q_), 0);
}

TEST_F(QueueTest, WakeUpIsOnlyConsumedByAWaitingDequeue)
{
    put({4});
    queue_force_wakeup(q_);
    uint32_t out = 0;
    EXPECT_EQ(queue_dequeue(q_, &out, 1), 0); // enough elements: no wait
    EXPECT_EQ(out, 4u);
    EXPECT_EQ(q_->wakeup, 1);
    out = 77;
    EXPECT_EQ(queue_dequeue(q_, &out, 1), 0); // empty: the flag returns it
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(q_->wakeup, 0);
}

TEST_F(QueueTest, ClearEmptiesQueueAndPipe)
{
    put(counting_words(1, 5));
    EXPECT_EQ(queue_clear(q_), 0);
    EXPECT_EQ(queue_element_num(q_), 0);
    // The queue keeps its own count beside that of the pipe, so both have to be checked: clearing
    // one alone would leave them disagreeing.
    EXPECT_EQ(pipe_elem_count(q_->pipe), 0u);
    put({42});
    uint32_t out = 0;
    EXPECT_EQ(queue_dequeue(q_, &out, 1), 0);
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(queue_clear(q_), 0); // already empty
}

TEST_F(QueueTest, FreeingAQueueWithElementsReleasesThem)
{
    put(counting_words(0, 1000));
    queue_free(q_);
    // TearDown will free q_ again, so it must point to a live queue and not to the one just freed.
    q_ = queue_new(1, 0);
    ASSERT_NE(q_, nullptr);
}

TEST(QueueExternal, PipePartOnlyForCallerManagedQueue)
{
    // The queue structure lives on the stack and belongs to the caller. The two pipe functions
    // therefore create and release just the pipe, and queue_new and queue_free stay out of it.
    queue_t q;
    __init_pipe_of_queue(&q, 2, 0);
    ASSERT_NE(q.pipe, nullptr);
    uint16_t in = 0xBEEF, out = 0;
    queue_enqueue(&q, &in, 1);
    EXPECT_EQ(queue_try_dequeue(&q, &out, 1), 1);
    EXPECT_EQ(out, 0xBEEF);
    __deinit_pipe_of_queue(&q);
    EXPECT_EQ(q.pipe, nullptr);

    // An element size of zero leaves the pipe null, and releasing that queue must still be
    // accepted.
    __init_pipe_of_queue(&q, 0, 0);
    EXPECT_EQ(q.pipe, nullptr);
    __deinit_pipe_of_queue(&q);
}

// A bounded queue's writer waits for room without holding the queue, so a
// reader can always make room.
TEST(QueueBounded, WriterWaitsForRoomAndAllArrives)
{
    // The limit of 10 elements is below the minimum, so the capacity becomes 32 elements, or 128
    // bytes at 4 bytes each.
    queue_t *q = queue_new(4, 10);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->capacity, 32u);
    auto words = counting_words(0, 200);
    // 200 words are more than six times the capacity, so the writer cannot finish until the loop
    // below takes elements out. Joining it before that loop would never return.
    std::thread writer([&] { queue_enqueue(q, words.data(), words.size()); });
    std::vector<uint32_t> got(200);
    for (size_t i = 0; i < 200; i += 10) {
        ASSERT_EQ(queue_dequeue_for(q, &got[i], 10, ample), 0);
        ASSERT_LE(queue_element_num(q), 32);
    }
    writer.join();
    EXPECT_EQ(got, words);
    queue_free(q);
}

TEST_F(QueueTest, ProducerAndConsumerThreadsKeepOrder)
{
    const size_t total = 60000;
    // One round of puts adds 2600 elements and one round of takes removes 50, so takes regularly
    // cross put boundaries. The writer cuts its last put to 196 to end exactly at 60000.
    const std::vector<size_t> puts = {1, 3, 2000, 1, 31, 64, 500};
    const std::vector<size_t> takes = {1, 2, 1, 5, 40, 1};
    std::thread writer([&] {
        uint32_t next = 0;
        for (size_t i = 0; next < total; i++) {
            size_t n = std::min(puts[i % puts.size()], total - next);
            auto words = counting_words(next, n);
            queue_enqueue(q_, words.data(), n);
            next += static_cast<uint32_t>(n);
        }
    });
    std::vector<uint32_t> got(total);
    size_t have = 0;
    for (size_t i = 0; have < total; i++) {
        size_t n = std::min(takes[i % takes.size()], total - have);
        // Every third take uses the timed call. With six take sizes that is always the 1 and the
        // 5, while the plain call gets 2, 1, 40 and 1.
        if (i % 3 == 0)
            ASSERT_EQ(queue_dequeue_for(q_, &got[have], n, ample), 0);
        else
            ASSERT_EQ(queue_dequeue(q_, &got[have], n), 0);
        have += n;
    }
    writer.join();
    EXPECT_EQ(got, counting_words(0, total));
    EXPECT_EQ(queue_element_num(q_), 0);
    EXPECT_EQ(pipe_elem_count(q_->pipe), 0u);
}

// When the pipe holds fewer elements than the count promised, the process
// ends with "unkown error" on standard output and status 255.
struct broken_case {
    const char *name;
    std::function<void(queue_t *)> op;
};

class QueueBooksBroken : public testing::TestWithParam<broken_case> {};

// Each operation starts from a queue whose count says 1 while its pipe is empty, so the check for
// enough elements passes and the pipe then delivers too few.
TEST_P(QueueBooksBroken, EndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, reexec_death_test_style());
    queue_t *q = queue_new(4, 0);
    ASSERT_NE(q, nullptr);
    uint32_t word = 1;
    queue_enqueue(q, &word, 1);
    // Taken straight from the pipe, behind the queue's back.
    ASSERT_EQ(pipe_try_pop(q->consumer, &word, 1), 1u);
    // EXPECT_EXIT matches its text against the child's standard error, while the message goes to
    // standard output. Redirecting the one into the other lets the matcher see it.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            GetParam().op(q);
        },
        testing::ExitedWithCode(255), testing::HasSubstr("unkown error\n"));
    // The operation ran in the child process only, so the parent still owns its queue and has to
    // free it.
    queue_free(q);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, QueueBooksBroken,
    testing::Values(broken_case{"dequeue",
                                [](queue_t *q) {
                                    uint32_t w;
                                    queue_dequeue(q, &w, 1);
                                }},
                    broken_case{"dequeue_for",
                                [](queue_t *q) {
                                    uint32_t w;
                                    // The count already promises the element, so this call does
                                    // not wait out the long time.
                                    queue_dequeue_for(q, &w, 1, ample);
                                }},
                    broken_case{"try_dequeue",
                                [](queue_t *q) {
                                    uint32_t w;
                                    queue_try_dequeue(q, &w, 1);
                                }},
                    broken_case{"clear", [](queue_t *q) { queue_clear(q); }}),
    [](const testing::TestParamInfo<broken_case> &info) { return info.param.name; });

} // namespace
