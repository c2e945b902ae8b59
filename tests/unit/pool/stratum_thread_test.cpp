// Tests of the stratum thread against a fake pool: login, jobs and shares,
// reconnection and its pauses, and fail-over and fail-back.
#include <mutex>
#include <sys/time.h>
#include <thread>
#include <tuple>
#include <utility>

#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;

// A grin29 pool server: answers the login, then runs `after_login`.
fake_pool::handler grin29_server(std::function<void(fake_conn &)> after_login)
{
    return [after_login](fake_conn &c) {
        if (!c.read_line() || !c.read_line()) // login, getjobtemplate
            return;
        c.send(std::string(LOGIN_OK) + "\n");
        after_login(c);
    };
}

void serve_until_closed(fake_conn &c)
{
    while (c.read_line()) {
    }
}

constexpr const char *ACCEPTED_REPLY =
    "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"result\":true,\"error\":null}\n";

// A grin29 pool that sends `lines` at once when the test sets `go`, then
// serves until closed.
fake_pool::handler sends_when(const std::atomic<bool> &go, std::string lines)
{
    return grin29_server([&go, lines = std::move(lines)](fake_conn &c) {
        while (!go && c.stays_quiet(std::chrono::milliseconds(10))) {
        }
        c.send(lines);
        serve_until_closed(c);
    });
}

timeval wall_clock()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

class StratumThreadTest : public PoolTest
{
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        opt_fail_pause = 1;
    }
    static bool usable(pool *p) { return !pool_tget(p, POOL_FLAG_IDLE); }
    // Pool 0 on `backup` and pool 1 on `current`, pool 1 current, both
    // stratum threads running.
    std::pair<pool *, pool *> backup_and_current(fake_pool &backup, fake_pool &current)
    {
        pool *p0 = grin29_pool(backup.url());
        pool *p1 = grin29_pool(current.url());
        set_current_pool(p1);
        run_stratum(p0);
        run_stratum(p1);
        return {p0, p1};
    }
    backend_double &chain = backend_double::instance();
};

TEST_F(StratumThreadTest, LogsInReadsJobsAndCountsShares)
{
    fake_pool server(grin29_server([](fake_conn &c) {
        c.send(job_line(21, 7, 2, pre_pow_hex(80)) + "\n");
        c.send(ACCEPTED_REPLY);
        serve_until_closed(c);
    }));
    pool *p = grin29_pool("placeholder");
    p->rpc_url = server.url();
    set_current_pool(p);
    capture();
    run_stratum(p);
    ASSERT_TRUE(eventually([&] { return p->accepted == 1u; }));
    stop_threads();
    std::string log = captured();
    EXPECT_EQ(p->stratum_url, p->rpc_url) << "the thread connects to a copy of the URL";
    EXPECT_TRUE(pools_active);
    EXPECT_EQ(p->job_template.job_id, "21");
    EXPECT_THAT(log, HasSubstr("stratum_th_0 on pid "));
    EXPECT_THAT(log, HasSubstr("pool 0 is active, pool url " + server.url()));
}

TEST_F(StratumThreadTest, SilentConnectionIsReopened)
{
    opt_timeout = 1;
    fake_pool server(grin29_server(serve_until_closed));
    pool *p = grin29_pool(server.url());
    set_current_pool(p);
    capture();
    run_stratum(p);
    ASSERT_TRUE(server.wait_accepted(2));
    stop_threads();
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Stratum connection timeout"));
    EXPECT_THAT(log, HasSubstr("Stratum connection interrupted"));
    EXPECT_GE(total_go, 1);
    EXPECT_GE(p->get_failures, 1);
}

TEST_F(StratumThreadTest, ConnectionThatLastedIsReopenedAtOnce)
{
    // Up for well over the one-second retry pause, then closed by the pool.
    fake_pool server(
        grin29_server([](fake_conn &c) { c.stays_quiet(std::chrono::milliseconds(3000)); }));
    pool *p = grin29_pool(server.url());
    set_current_pool(p);
    capture();
    run_stratum(p);
    ASSERT_TRUE(server.wait_accepted(2));
    stop_threads();
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Stratum connection interrupted"));
    EXPECT_THAT(log, testing::Not(HasSubstr("retry after"))) << "no pause after an interruption";
}

// Pools that close every connection right after the login: one that bans the
// worker, and a refused login answered with the login's own string id (which
// the login takes for success) followed by a close.
struct short_connection_case {
    const char *name;
    std::string answer; // sent after the login and job requests, then the pool hangs up
};

class ShortConnection : public StratumThreadTest,
                        public testing::WithParamInterface<short_connection_case>
{
};

TEST_P(ShortConnection, GetsThePauseOfAFailedLogin)
{
    const std::string answer = GetParam().answer;
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> accepted_at;
    fake_pool server([&](fake_conn &c) {
        {
            std::lock_guard<std::mutex> lock(m);
            accepted_at.push_back(std::chrono::steady_clock::now());
        }
        if (!c.read_line() || !c.read_line())
            return;
        c.send(answer + "\n");
    });
    pool *p = grin29_pool(server.url());
    set_current_pool(p);
    capture();
    run_stratum(p);
    ASSERT_TRUE(server.wait_accepted(3));
    // The server counts a connection when it accepts it; its handler notes
    // the time a moment later, on its own thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            if (accepted_at.size() >= 3 || std::chrono::steady_clock::now() > deadline)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_threads();
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Stratum connection interrupted"));
    for (int n = 1; n <= 2; n++)
        EXPECT_THAT(log,
                    HasSubstr("...retry after 1 seconds, pool_no 0, failures " + std::to_string(n)))
            << "consecutive short connections count as consecutive failures";
    std::lock_guard<std::mutex> lock(m);
    ASSERT_GE(accepted_at.size(), 3u);
    EXPECT_GE(accepted_at[2] - accepted_at[0], std::chrono::seconds(2))
        << "one pause after each of the first two connections";
    EXPECT_GE(total_go, 1) << "still counted as interruptions";
}

INSTANTIATE_TEST_SUITE_P(
    StratumThread, ShortConnection,
    testing::Values(short_connection_case{"banned", LOGIN_OK},
                    short_connection_case{"banned_after_a_job",
                                          std::string(LOGIN_OK) + "\n" +
                                              job_line(3, 1, 1, pre_pow_hex(80))},
                    short_connection_case{"refused_with_string_id",
                                          "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":"
                                          "\"login\",\"result\":null,\"error\":\"login "
                                          "refused\"}"}),
    [](const testing::TestParamInfo<short_connection_case> &info) { return info.param.name; });

TEST_F(StratumThreadTest, FailedLoginsAreRetriedAfterThePause)
{
    fake_pool server([](fake_conn &c) {
        c.read_line();
        c.read_line();
        c.send("{\"id\":2,\"result\":false,\"error\":\"bad worker\"}\n");
    });
    pool *p = grin29_pool(server.url());
    set_current_pool(p);
    capture();
    auto start = std::chrono::steady_clock::now();
    run_stratum(p);
    ASSERT_TRUE(server.wait_accepted(3));
    auto elapsed = std::chrono::steady_clock::now() - start;
    stop_threads();
    std::string log = captured();
    EXPECT_GE(elapsed, std::chrono::seconds(2)) << "one pause after each of the first two failures";
    for (int n = 1; n <= 2; n++)
        EXPECT_THAT(
            log, HasSubstr("...retry after 1 seconds, pool_no 0, failures " + std::to_string(n)));
    EXPECT_THAT(log, HasSubstr("Stratum authentication failed"));
    EXPECT_FALSE(pools_active);
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_IDLE));
}

TEST_F(StratumThreadTest, ABackupPoolsShareRepliesAreCountedTogetherAndItsJobsWaitForItsTurn)
{
    // After a fail-over, answers to pool 0's jobs still go to pool 0: its
    // replies to such shares, which come in a burst, are counted while pool 1
    // is current, and the job it sends meanwhile waits for pool 0's turn.
    constexpr unsigned BURST = 40;
    std::atomic<bool> send{false};
    std::string lines = job_line(5, 1, 1, pre_pow_hex(80)) + "\n";
    for (unsigned i = 0; i < BURST; ++i)
        lines += ACCEPTED_REPLY;
    fake_pool server0(sends_when(send, lines));
    fake_pool server1(grin29_server(serve_until_closed));
    pool *p0 = nullptr;
    pool *p1 = nullptr;
    std::tie(p0, p1) = backup_and_current(server0, server1);
    ASSERT_TRUE(eventually([&] { return usable(p0) && usable(p1); }));
    send = true;
    // A look at the backup comes within a second (the backup check period)
    // and reads every line that has come; one line a look would have
    // counted five replies by the deadline.
    ASSERT_TRUE(eventually([&] { return p0->accepted == BURST; }, std::chrono::seconds(5)))
        << p0->accepted << " of " << BURST;
    EXPECT_EQ(get_current_pool(), p1);
    EXPECT_TRUE(job_id_of(p0).empty()) << "a backup pool's job waits for its turn";
    EXPECT_TRUE(usable(p0));
    set_current_pool(p0);
    EXPECT_TRUE(eventually([&] { return job_id_of(p0) == "5"; }));
    EXPECT_EQ(p0->accepted, BURST);
    EXPECT_EQ(server0.accepted(), 1);
    stop_threads();
}

TEST_F(StratumThreadTest, ABackupPoolsLongRunOfJobsKeepsItsLatestForItsTurn)
{
    // Far more unasked lines than are kept (a backup's jobs over hours): the
    // oldest go, and at its turn the pool mines the last job it sent.
    constexpr int JOBS = 2000; // about 500 KB of job lines
    std::atomic<bool> send{false};
    std::string lines;
    for (int id = 1; id <= JOBS; ++id)
        lines += job_line(id, id, 1, pre_pow_hex(80)) + "\n";
    // A reply last: counted as it is read, it shows every job was read.
    fake_pool server0(sends_when(send, lines + ACCEPTED_REPLY));
    fake_pool server1(grin29_server(serve_until_closed));
    pool *p0 = nullptr;
    pool *p1 = nullptr;
    std::tie(p0, p1) = backup_and_current(server0, server1);
    ASSERT_TRUE(eventually([&] { return usable(p0) && usable(p1); }));
    send = true;
    // The lines are read at the backup's looks without a turn: nothing of
    // them reaches the pool's job yet.
    ASSERT_TRUE(eventually([&] { return p0->accepted == 1; }));
    EXPECT_TRUE(job_id_of(p0).empty());
    set_current_pool(p0);
    EXPECT_TRUE(eventually([&] { return job_id_of(p0) == std::to_string(JOBS); })) << job_id_of(p0);
    EXPECT_TRUE(usable(p0));
    stop_threads();
}

TEST_F(StratumThreadTest, BackupConnectionClosedByThePoolIsAFailure)
{
    // Pool 0's first session is closed by the pool while pool 1 is current;
    // the sessions after it stay.
    std::atomic<int> sessions{0};
    std::atomic<bool> hang_up{false};
    fake_pool server0(grin29_server([&](fake_conn &c) {
        if (++sessions > 1)
            return serve_until_closed(c);
        c.send(job_line(5, 1, 1, pre_pow_hex(80)) + "\n"); // unread lines do not hide the close
        while (!hang_up && c.stays_quiet(std::chrono::milliseconds(10))) {
        }
    }));
    fake_pool server1(grin29_server(serve_until_closed));
    pool *p0 = nullptr;
    pool *p1 = nullptr;
    std::tie(p0, p1) = backup_and_current(server0, server1);
    ASSERT_TRUE(eventually([&] { return usable(p0) && usable(p1); }));

    capture();
    timeval before = wall_clock();
    hang_up = true;
    // Seen without pool 0 becoming current: idle, its failure time renewed
    // (so the fail-back window starts again), and counted as an interruption.
    // The count goes up just before the pool is marked idle: both are
    // waited for.
    ASSERT_TRUE(eventually([&] { return p0->get_failures == 1; }));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(p0->pool_test_lock);
        return p0->tv_idle_sec >= before.tv_sec;
    }));
    EXPECT_EQ(get_current_pool(), p1);
    EXPECT_TRUE(job_id_of(p0).empty()) << "the closed connection's lines were not read";
    // It reconnects after the pause and is usable again.
    EXPECT_TRUE(eventually([&] { return sessions == 2 && usable(p0); }));
    stop_threads();
    std::string log = captured();
    EXPECT_THAT(log,
                HasSubstr("Pool 0 " + server0.url() + " closed its connection while not current"));
    EXPECT_THAT(log, HasSubstr("Stratum connection interrupted"));
    EXPECT_THAT(log, testing::Not(HasSubstr("Switching to pool 0")));
}

TEST_F(StratumThreadTest, FailsOverToPoolOneAndReturnsOncePoolZeroIsStable)
{
    std::atomic<bool> pool0_down{false};
    fake_pool server0([&](fake_conn &c) {
        if (pool0_down)
            return; // refuse: hang up before the login reply
        grin29_server([&](fake_conn &conn) {
            while (!pool0_down && conn.stays_quiet(std::chrono::milliseconds(10))) {
            }
        })(c);
    });
    fake_pool server1(grin29_server([](fake_conn &c) {
        c.send(job_line(31, 1, 1, pre_pow_hex(80)) + "\n");
        serve_until_closed(c);
    }));
    pool *p0 = grin29_pool(server0.url());
    pool *p1 = grin29_pool(server1.url());
    set_current_pool(p0);
    run_stratum(p0);
    run_stratum(p1);
    run(work_generator_thread);
    ASSERT_TRUE(eventually([&] { return usable(p0) && usable(p1); }));
    EXPECT_TRUE(job_id_of(p1).empty()) << "pool 1 is not read while pool 0 is current";

    capture();
    pool0_down = true;
    ASSERT_TRUE(eventually([&] { return get_current_pool() == p1; }));
    ASSERT_TRUE(eventually([&] { return job_id_of(p1) == "31"; }));
    ASSERT_TRUE(eventually([&] {
        auto works = chain.pushed_works();
        return !works.empty() && works.back().job_id == 31 && works.back().pool_id == 1;
    })) << "work now comes from pool 1";
    timeval failed_at = wall_clock();

    pool0_down = false;
    ASSERT_TRUE(eventually([&] { return usable(p0); }));
    watchpool_check(failed_at);
    EXPECT_EQ(get_current_pool(), p1) << "pool 0 has not been up for two minutes";
    timeval later = failed_at;
    later.tv_sec += POOL_STABLE_SECONDS + 1;
    watchpool_check(later);
    EXPECT_EQ(get_current_pool(), p0);
    stop_threads();
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Pool 0 " + server0.url() + " not responding!"));
    EXPECT_THAT(log, HasSubstr("Switching to pool 1 " + server1.url()));
    EXPECT_THAT(log, HasSubstr("Pool 0 " + server0.url() + " stable for >120 seconds"));
    EXPECT_THAT(log, HasSubstr("Switching to pool 0 " + server0.url()));
}

// ---- Start-up of the pool side -------------------------------------------------------------

TEST_F(StratumThreadTest, StartUpStepsBringThePipelineUp)
{
    fake_pool server(grin29_server([](fake_conn &c) {
        c.send(job_line(77, 3, 1, pre_pow_hex(80)) + "\n");
        serve_until_closed(c);
    }));
    pool *p = grin29_pool(server.url());
    p->stratum_url.clear();
    capture();
    startup_init_pool_locks();
    ASSERT_EQ(startup_alloc_threads(), 0);
    EXPECT_EQ(thr_info.size(), 6u);
    EXPECT_EQ(stratum_thr_id.size(), 1u);
    startup_set_first_pool();
    EXPECT_EQ(get_current_pool(), p);
    ASSERT_EQ(startup_start_stratum_threads(), 0);
    startup_wait_for_pools();
    EXPECT_TRUE(pools_active);
    ASSERT_EQ(startup_start_watchpool(), 0);
    ASSERT_EQ(startup_start_work_generator(), 0);
    ASSERT_EQ(startup_start_nonce_submitter(), 0);
    EXPECT_EQ(watchpool_thr_id, 1);
    EXPECT_EQ(generator_thr_id, 3);
    EXPECT_EQ(submit_thr_id, 4);
    EXPECT_EQ(thr_info[3].id, 1) << "the generator's record carries the pool count";
    ASSERT_TRUE(eventually([&] { return chain.pushed() >= 1; }));
    EXPECT_EQ(chain.pushed_works()[0].job_id, 77);

    pool_threads_request_stop();
    EXPECT_EQ(startup_join_work_generator(), 0);
    stop_threads();
    std::string log = captured();
    for (const char *name : {"stratum_th_0", "watchpool__0", "work_gener_0", "nonce_subm_0"})
        EXPECT_THAT(log, HasSubstr(std::string(name) + " on pid ")) << name;
    EXPECT_THAT(log, HasSubstr("workio threads dead, exiting."));
}

TEST_F(StratumThreadTest, UnusablePoolListMasksEveryPassword)
{
    grin29_pool("stratum+tcp://a.example:1", "alice", "hunter2");
    grin29_pool("stratum+tcp://b.example:2", "bob", "");
    capture();
    log_unusable_pools();
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("No servers were found that could be used to get work from."));
    EXPECT_THAT(
        log,
        HasSubstr("Please check the details from the list below of the servers you have input"));
    EXPECT_THAT(
        log,
        HasSubstr("Most likely you have input the wrong URL, forgotten to add a port, or have not "
                  "set up workers"));
    EXPECT_THAT(
        log, HasSubstr("Pool: 0  URL: stratum+tcp://a.example:1\tUser: alice  Password: ********"));
    EXPECT_THAT(
        log, HasSubstr("Pool: 1  URL: stratum+tcp://b.example:2\tUser: bob  Password: ********"));
    EXPECT_THAT(log, testing::Not(HasSubstr("hunter2")));
}

TEST(PoolWait, LengthFromTheEnvironment)
{
    const struct {
        const char *value; // null: unset
        int rounds;
        bool warned;
        bool noticed; // the length in use is logged
    } cases[] = {
        {nullptr, 180, false, false},
        {"", 180, false, false},
        {"2", 2, false, true},
        {"3600", 3600, false, true},
        {"180", 180, false, false},
        {"0", 180, true, false},
        {"3601", 180, true, false},
        {"-5", 180, true, false},
        {"5s", 180, true, false},
        {"abc", 180, true, false},
        {"99999999999999999999", 180, true, false},
    };
    for (const auto &c : cases) {
        if (c.value)
            setenv("TALVERN_POOL_WAIT_SECONDS", c.value, 1);
        else
            unsetenv("TALVERN_POOL_WAIT_SECONDS");
        testing::internal::CaptureStdout();
        EXPECT_EQ(pool_wait_rounds(), c.rounds) << (c.value ? c.value : "unset");
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said.find("is not a number of seconds") != std::string::npos, c.warned)
            << (c.value ? c.value : "unset") << ": " << said;
        const std::string notice = "TALVERN_POOL_WAIT_SECONDS=" + std::to_string(c.rounds) +
                                   ": waiting " + std::to_string(c.rounds) +
                                   " s for a first pool login instead of 180 s";
        EXPECT_EQ(said.find(notice) != std::string::npos, c.noticed)
            << (c.value ? c.value : "unset") << ": " << said;
    }
    unsetenv("TALVERN_POOL_WAIT_SECONDS");
}

} // namespace
