// Tests of the pool table: switching on failure, the watcher's rounds and the
// stable pool, priorities, failure lines and the flag waits.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "core/pool.h"
#include "core_fixture.h"

namespace {

using testing::HasSubstr;
using testing::Not;

// A wall-clock reading of today's order of magnitude.
constexpr int64_t NOW = 1700000000;

timeval at(int64_t sec)
{
    timeval t{};
    t.tv_sec = static_cast<time_t>(sec);
    return t;
}

class PoolsTest : public CoreTest
{
  protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        set_current_pool(nullptr);
        pool_threads_clear_stop();
        opt_log_level = LOG_LEVEL_DEBUG;
        for (int i = 0; i < 3; i++) {
            pool *p = add_pool();
            p->rpc_url = "stratum+tcp://pool" + std::to_string(i) + ":3333";
        }
        set_current_pool(pools[0].get());
    }
    void TearDown() override
    {
        set_current_pool(nullptr);
        pool_threads_clear_stop();
        CoreTest::TearDown();
    }
    pool *p(int i) { return pools[static_cast<size_t>(i)].get(); }
    void up(int i) { pool_tclear(p(i), POOL_FLAG_IDLE); }
    std::string log_of(const std::function<void()> &what)
    {
        testing::internal::CaptureStdout();
        what();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(PoolsTest, NewPoolsAreIdleWithTheirIndexAsPriority)
{
    EXPECT_EQ(p(2)->pool_no, 2);
    EXPECT_EQ(p(2)->prio, 2);
    EXPECT_TRUE(pool_tget(p(2), POOL_FLAG_IDLE));
    EXPECT_FALSE(pool_tget(p(2), POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p(2)->tv_idle_sec, -1);
    EXPECT_EQ(p(2)->sock, -1);
}

TEST_F(PoolsTest, FailingCurrentPoolSwitchesToTheBestUsableOne)
{
    up(0);
    up(1);
    up(2);
    std::string log = log_of([&] { pool_died(p(0), at(1000)); });
    EXPECT_EQ(get_current_pool(), p(1));
    EXPECT_THAT(log, HasSubstr("Pool 0 stratum+tcp://pool0:3333 not responding!"));
    EXPECT_THAT(log, HasSubstr("Switching to pool 1 stratum+tcp://pool1:3333"));
    EXPECT_EQ(p(0)->tv_idle_sec, 1000);

    // Pool 0 comes back; the watcher returns to it only after 120 s.
    up(0);
    log = log_of([&] {
        watchpool_check(at(1060));
        watchpool_check(at(1120));
    });
    EXPECT_EQ(get_current_pool(), p(1));
    EXPECT_THAT(log, Not(HasSubstr("stable")));
    log = log_of([&] { watchpool_check(at(1121)); });
    EXPECT_EQ(get_current_pool(), p(0));
    EXPECT_THAT(log, HasSubstr("Pool 0 stratum+tcp://pool0:3333 stable for >120 seconds"));
    EXPECT_THAT(log, HasSubstr("Switching to pool 0"));
}

TEST_F(PoolsTest, WatcherRoundsFindTheStablePoolWithinThirtySeconds)
{
    up(0);
    up(1);
    log_of([&] { pool_died(p(0), at(5000)); });
    ASSERT_EQ(get_current_pool(), p(1));
    up(0);
    // Rounds every 30 s from an arbitrary phase: the first round past 120 s switches.
    int64_t switched_at = -1;
    for (int64_t t = 5007; t < 5300 && switched_at < 0; t += WATCHPOOL_ROUND_SECONDS) {
        log_of([&] { watchpool_check(at(t)); });
        if (get_current_pool() == p(0))
            switched_at = t;
    }
    EXPECT_GT(switched_at, 5120);
    EXPECT_LE(switched_at, 5120 + WATCHPOOL_ROUND_SECONDS);
}

TEST_F(PoolsTest, AllPoolsIdleKeepsTheCurrentPool)
{
    std::string log = log_of([&] {
        switch_pools(nullptr);
        watchpool_check(at(100000));
    });
    EXPECT_EQ(get_current_pool(), p(0));
    EXPECT_THAT(log, Not(HasSubstr("Switching")));
}

TEST_F(PoolsTest, PoolThatNeverFailedIsStableAtOnce)
{
    up(0);
    up(2);
    set_current_pool(p(2));
    std::string log = log_of([&] { watchpool_check(at(NOW)); });
    EXPECT_EQ(get_current_pool(), p(0));
    EXPECT_THAT(log, HasSubstr("Pool 0 stratum+tcp://pool0:3333 stable for >120 seconds"));
}

TEST_F(PoolsTest, NamedPoolWinsUntilTheNextRound)
{
    up(0);
    up(2);
    log_of([&] { switch_pools(p(2)); });
    EXPECT_EQ(get_current_pool(), p(2));
    log_of([&] { watchpool_check(at(NOW)); });
    EXPECT_EQ(get_current_pool(), p(0));
}

TEST_F(PoolsTest, IdleCurrentPoolIsLeftByTheWatcher)
{
    up(1);
    // Pool 0 was idle from the start, so its failure did not switch.
    std::string log = log_of([&] { pool_died(p(0), at(1)); });
    EXPECT_EQ(get_current_pool(), p(0));
    EXPECT_EQ(p(0)->tv_idle_sec, -1) << "already idle: nothing recorded";
    log_of([&] { watchpool_check(at(2)); });
    EXPECT_EQ(get_current_pool(), p(1));
}

TEST_F(PoolsTest, TwoFailuresInARowAreReportedOnce)
{
    up(0);
    up(1);
    std::string log = log_of([&] {
        pool_died(p(0), at(10));
        pool_died(p(0), at(20));
    });
    size_t first = log.find("not responding!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("not responding!", first + 1), std::string::npos);
    EXPECT_EQ(p(0)->tv_idle_sec, 10);
}

TEST_F(PoolsTest, FailureOfAnotherPoolIsOnlyADebugLine)
{
    up(0);
    up(1);
    std::string log = log_of([&] { pool_died(p(1)); });
    EXPECT_EQ(get_current_pool(), p(0));
    EXPECT_THAT(log, HasSubstr("Pool 1 stratum+tcp://pool1:3333 failed to return work"));
    EXPECT_GT(p(1)->tv_idle_sec, 0);
}

TEST_F(PoolsTest, PriorityNotIndexDecides)
{
    up(1);
    up(2);
    p(1)->prio = 2;
    p(2)->prio = 1;
    log_of([&] { switch_pools(nullptr); });
    EXPECT_EQ(get_current_pool(), p(2));
    // A priority no pool has is reported and the pool at that index stands in.
    p(0)->prio = 5;
    std::string log = log_of([&] { switch_pools(nullptr); });
    EXPECT_THAT(log, HasSubstr("WTF No pool 0 found!"));
}

// A pool's connection as a socket pair: the pool record holds one end, the
// test plays the pool at the other.
struct fake_connection {
    int ends[2] = {-1, -1};
    pool *owner;

    explicit fake_connection(pool *p) : owner(p)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        p->sock = ends[0];
    }
    ~fake_connection()
    {
        owner->sock = -1;
        for (int fd : ends)
            if (fd != -1)
                close(fd);
    }
    void pool_sends(const std::string &line)
    {
        EXPECT_EQ(write(ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    void pool_closes()
    {
        close(ends[1]);
        ends[1] = -1;
    }
};

enum class peer { open, open_with_lines, shut_writing, closed, closed_after_lines };

TEST_F(PoolsTest, ClosedConnectionIsNotStableNorChosen)
{
    struct row {
        peer what;
        bool closed;
    };
    for (const row &r : {row{peer::open, false}, row{peer::open_with_lines, false},
                         row{peer::shut_writing, true}, row{peer::closed, true},
                         row{peer::closed_after_lines, true}}) {
        SCOPED_TRACE(static_cast<int>(r.what));
        set_current_pool(p(0));
        for (int i = 0; i < 3; i++)
            pool_tset(p(i), POOL_FLAG_IDLE);
        up(0);
        up(1);
        up(2);
        log_of([&] { pool_died(p(0), at(1000)); });
        ASSERT_EQ(get_current_pool(), p(1));
        up(0);

        // Pool 0 logged in again; while pool 1 is current nobody reads pool 0.
        fake_connection conn(p(0));
        if (r.what == peer::open_with_lines || r.what == peer::closed_after_lines)
            conn.pool_sends("{\"method\":\"job\"}\n");
        if (r.what == peer::shut_writing) {
            EXPECT_EQ(shutdown(conn.ends[1], SHUT_WR), 0);
        }
        if (r.what == peer::closed || r.what == peer::closed_after_lines)
            conn.pool_closes();
        EXPECT_EQ(pool_connection_closed(p(0)), r.closed);

        // Past the fail-back window the watcher returns only to a live connection.
        std::string log = log_of([&] { watchpool_check(at(1121)); });
        EXPECT_EQ(get_current_pool(), r.closed ? p(1) : p(0));
        EXPECT_EQ(log.find("stable for") != std::string::npos, !r.closed) << log;

        // Nor does a fail-over pick it: pool 1 failing moves to pool 2 instead.
        set_current_pool(p(1));
        log_of([&] { pool_died(p(1), at(1130)); });
        EXPECT_EQ(get_current_pool(), r.closed ? p(2) : p(0));

        // Looking read nothing: the lines are still there for the stratum thread.
        if (r.what == peer::open_with_lines || r.what == peer::closed_after_lines) {
            char byte = 0;
            EXPECT_EQ(recv(conn.ends[0], &byte, 1, MSG_DONTWAIT), 1);
            EXPECT_EQ(byte, '{');
        }
    }
}

TEST_F(PoolsTest, NoConnectionIsNotAClosedOne)
{
    // The stratum thread marks a pool idle right after it closes the
    // socket: between the two the idle flag alone decides.
    EXPECT_EQ(p(0)->sock, -1);
    EXPECT_FALSE(pool_connection_closed(p(0)));
}

TEST_F(PoolsTest, FlagWaitSetsOnceExpectedOrTimesOut)
{
    pool *q = p(0);
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    EXPECT_EQ(pool_twait_to_be_expected_and_set(q, POOL_FLAG_NEW_JOB, true, false, soon),
              POOL_WAIT_TIMEDOUT);
    std::thread raiser([q] { pool_tset(q, POOL_FLAG_NEW_JOB); });
    EXPECT_EQ(pool_twait_to_be_expected_and_set(q, POOL_FLAG_NEW_JOB, true, false, std::nullopt),
              0);
    raiser.join();
    EXPECT_FALSE(pool_tget(q, POOL_FLAG_NEW_JOB));
    EXPECT_FALSE(pool_tset(q, POOL_FLAG_JOB_CANCEL));
    EXPECT_TRUE(q->job_template.job_cancel);
    EXPECT_TRUE(pool_tclear(q, POOL_FLAG_JOB_CANCEL));
}

TEST_F(PoolsTest, WatcherThreadRunsUntilStopped)
{
    up(1);
    std::string log = log_of([&] {
        std::thread watcher(watchpool_thread, nullptr);
        // Its first round runs at once: the idle current pool is left.
        for (int i = 0; i < 2000 && get_current_pool() != p(1); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pool_threads_request_stop();
        watcher.join();
    });
    EXPECT_EQ(get_current_pool(), p(1));
    EXPECT_THAT(log, HasSubstr("watchpool__0 on pid "));
    EXPECT_TRUE(pool_threads_stopping());
    EXPECT_FALSE(pool_threads_sleep(std::chrono::seconds(5))) << "a stopped sleep returns at once";
}

} // namespace
