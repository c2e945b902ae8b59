// Tests of the pool-side pipeline: the work generator's pushes and waits, and
// the submitter's stale drop, single submission and retries.
#include <algorithm>
#include <chrono>
#include <future>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pool_fixture.h"

namespace {

using namespace test_pool;
using testing::HasSubstr;

class PipelineTest : public PoolTest
{
  protected:
    backend_double &chain = backend_double::instance();

    pool *usable_pool(const std::string &url = "stratum+tcp://127.0.0.1:1")
    {
        pool *p = grin29_pool(url);
        pool_tclear(p, POOL_FLAG_IDLE);
        return p;
    }
    bool job(pool *p, int id, int difficulty = 2)
    {
        return stratum_handle_method_grin29(
            p, job_line(id, 100 + id, difficulty, pre_pow_hex(80)).c_str());
    }
    // Nothing is pushed for a while (a few job wait periods).
    bool nothing_pushed_for_a_while()
    {
        std::this_thread::sleep_for(
            std::chrono::microseconds(3 * backend_double::WORK_INTERVAL_US));
        return chain.pushed() == 0;
    }
};

ans_grin29 answer(uint64_t pool_id, int64_t job_id, uint64_t nonce)
{
    ans_grin29 a{};
    a.pool_id = pool_id;
    a.job_id = job_id;
    a.nonce = nonce;
    for (int i = 0; i < 42; i++) {
        int32_t edge = 100 + i;
        memcpy(a.solution.data() + 4 * i, &edge, 4);
    }
    return a;
}

std::string submit_line(const char *login_id, int job_id, int height, uint64_t nonce)
{
    std::string pow;
    for (int i = 0; i < 42; i++)
        pow += (i ? "," : "") + std::to_string(100 + i);
    return "{\"id\":\"" + std::string(login_id) +
           "\",\"jsonrpc\":\"2.0\",\"method\":\"submit\",\"params\":{\"edge_bits\":29,\"height\":"
           " " +
           std::to_string(height) + ",\"job_id\":" + std::to_string(job_id) +
           ",\"nonce\":" + std::to_string(nonce) + ",\"pow\":[" + pow + "]}}\r";
}

// ---- Work generator --------------------------------------------------------------

TEST_F(PipelineTest, GeneratorPushesNewJobsAtOnceAndRepeatsTheCurrentOne)
{
    pool *p = usable_pool();
    set_current_pool(p);
    ASSERT_TRUE(job(p, 1));
    run(work_generator_thread);

    ASSERT_TRUE(eventually([&] { return chain.pushed() >= 2; }));
    std::vector<work_grin29> works = chain.pushed_works();
    EXPECT_EQ(works[0].job_id, 1);
    EXPECT_EQ(works[0].start_nonce, 0u);
    EXPECT_EQ(works[1].job_id, 1) << "pushed again after the wait period";
    EXPECT_EQ(works[1].start_nonce, 1u);
    EXPECT_EQ(total_getworks, 1u);
    EXPECT_EQ(p->getworks, 1);

    ASSERT_TRUE(job(p, 2));
    ASSERT_TRUE(eventually([&] {
        auto w = chain.pushed_works();
        return w.back().job_id == 2;
    }));
    works = chain.pushed_works();
    auto first_of_2 = std::find_if(works.begin(), works.end(),
                                   [](const work_grin29 &w) { return w.job_id == 2; });
    EXPECT_EQ(first_of_2->start_nonce, 0u) << "a new job starts its sequence at 0";
    stop_threads();

    EXPECT_EQ(total_getworks, 2u);
    EXPECT_EQ(local_work, static_cast<int>(chain.pushed()));
    EXPECT_GT(last_getwork, 0);
    uint64_t longest = 0;
    for (auto &v : max_timeout_value)
        longest = std::max<uint64_t>(longest, v);
    EXPECT_GT(longest, 0u) << "round durations are recorded";
}

// A chain's template sets its round: the current job goes to the chain again
// once a round, never sooner (later is allowed: a loaded machine may be late).
TEST_F(PipelineTest, GeneratorRepeatsTheJobOnceARoundOfTheChainsAlgorithm)
{
    using std::chrono::microseconds;
    struct round {
        const backend_template &algo;
        microseconds at_least;
    };
    const round rounds[] = {
        {backend_template_grin29, microseconds(1000000)},
        {backend_template_vbk, microseconds(1275068)},
        {backend_template_ae, microseconds(2550136)},
    };
    for (const round &r : rounds) {
        SCOPED_TRACE(r.algo.name);
        chain.rt.work_interval_us = r.algo.work_interval_us; // read once as the generator starts
        pool *p = usable_pool();
        set_current_pool(p);
        ASSERT_TRUE(job(p, 1));
        run(work_generator_thread);
        ASSERT_TRUE(eventually([&] { return chain.pushed() >= 2; }));
        stop_threads();

        auto at = chain.pushed_at();
        EXPECT_GE(std::chrono::duration_cast<microseconds>(at[1] - at[0]).count(),
                  r.at_least.count());
        reset_pool_side();
    }
}

TEST_F(PipelineTest, GeneratorWaitsForAUsablePoolAndAJobId)
{
    pool *p = grin29_pool("stratum+tcp://127.0.0.1:1"); // idle
    set_current_pool(p);
    ASSERT_TRUE(job(p, 3));
    run(work_generator_thread);
    EXPECT_TRUE(nothing_pushed_for_a_while()) << "the pool is idle";

    pool_tclear(p, POOL_FLAG_IDLE);
    ASSERT_TRUE(eventually([&] { return chain.pushed() >= 1; }));
    EXPECT_EQ(chain.pushed_works()[0].job_id, 3);
}

TEST_F(PipelineTest, GeneratorWaitingOnADeadPoolFollowsTheSwitch)
{
    pool *dead = grin29_pool("stratum+tcp://127.0.0.1:1"); // idle, and stays so
    pool *alive = usable_pool("stratum+tcp://127.0.0.1:2");
    set_current_pool(dead);
    ASSERT_TRUE(job(alive, 9));
    run(work_generator_thread);
    EXPECT_TRUE(nothing_pushed_for_a_while());

    set_current_pool(alive);
    ASSERT_TRUE(eventually([&] { return chain.pushed() >= 1; }));
    EXPECT_EQ(chain.pushed_works()[0].job_id, 9);
    EXPECT_EQ(chain.pushed_works()[0].pool_id, 1u);
}

TEST_F(PipelineTest, JobWithoutIdIsNeverPushed)
{
    pool *p = usable_pool();
    set_current_pool(p);
    // Header stored, but the first job lacked its difficulty: no job id.
    ASSERT_FALSE(stratum_handle_method_grin29(
        p, ("{\"method\":\"job\",\"params\":{\"job_id\":1,\"height\":1,\"pre_pow\":\"" +
            pre_pow_hex(80) + "\"}}")
               .c_str()));
    ASSERT_TRUE(stratum_handle_method_grin29(p, job_line(2, 2, 1, "").c_str()));
    run(work_generator_thread);
    EXPECT_TRUE(nothing_pushed_for_a_while());
}

TEST_F(PipelineTest, CancelledJobHoldsTheGeneratorOff)
{
    pool *p = usable_pool();
    set_current_pool(p);
    ASSERT_TRUE(job(p, 4));
    pool_tset(p, POOL_FLAG_JOB_CANCEL);
    opt_log_level = LOG_LEVEL_DEBUG;
    capture();
    run(work_generator_thread);
    bool held = nothing_pushed_for_a_while();
    pool_tclear(p, POOL_FLAG_JOB_CANCEL);
    bool resumed = eventually([&] { return chain.pushed() >= 1; });
    stop_threads();
    std::string log = captured();
    EXPECT_TRUE(held);
    EXPECT_TRUE(resumed);
    EXPECT_THAT(log, HasSubstr("work generator: jobid "));
    EXPECT_THAT(log, HasSubstr("work_gener_0 on pid "));
    EXPECT_THAT(log, HasSubstr("New job pushed after "));
}

TEST(RecordedTimeouts, KeepTheTenLongest)
{
    for (size_t i = 0; i < MAX_TIMEOUT_SLOTS; i++)
        max_timeout_value[i] =
            5000 + 1000 * ((i + 3) % MAX_TIMEOUT_SLOTS); // smallest 5000 at slot 7
    update_recorded_timeout_value(4000);
    EXPECT_EQ(max_timeout_value[7], 5000u);
    update_recorded_timeout_value(6000);
    EXPECT_EQ(max_timeout_value[7], 6000u);
    // Of equal smallest values the first is replaced.
    for (auto &v : max_timeout_value)
        v = 7;
    update_recorded_timeout_value(8);
    EXPECT_EQ(max_timeout_value[0], 8u);
    EXPECT_EQ(max_timeout_value[1], 7u);
    for (auto &v : max_timeout_value)
        v = 0;
}

// ---- Nonce submitter ----------------------------------------------------------------

class SubmitterTest : public PipelineTest
{
  protected:
    // A connected, logged-in looking pool whose server hands every line it
    // gets to `lines`.
    pool *serving_pool(fake_pool &server)
    {
        pool *p = usable_pool(server.url());
        EXPECT_TRUE(stratum_connect(p));
        p->login_id = "L" + std::to_string(p->pool_no);
        stratum_mark_logged_in(p);
        return p;
    }
    std::mutex lines_mutex;
    std::vector<std::string> lines;
    fake_pool::handler collect()
    {
        return [this](fake_conn &c) {
            while (auto l = c.read_line()) {
                std::lock_guard<std::mutex> lock(lines_mutex);
                lines.push_back(*l);
            }
        };
    }
    size_t line_count()
    {
        std::lock_guard<std::mutex> lock(lines_mutex);
        return lines.size();
    }
};

TEST_F(SubmitterTest, CurrentAnswerIsSubmittedExactlyOnce)
{
    fake_pool server(collect());
    pool *p = serving_pool(server);
    set_current_pool(p);
    ASSERT_TRUE(job(p, 0));
    run(nonce_submit_thread);

    chain.force_wakeup(); // nothing popped: nothing sent
    chain.give(answer(0, 0, 987654321));
    ASSERT_TRUE(eventually([&] { return line_count() >= 2; }));
    ASSERT_TRUE(eventually([&] { return chain.answers_taken(); }));
    EXPECT_FALSE(eventually([&] { return line_count() > 2; }, std::chrono::milliseconds(300)));
    stop_threads();
    // The line ends in CR LF, and the transport adds its own LF: an empty line follows.
    EXPECT_EQ(lines[0], submit_line("L0", 0, 100, 987654321));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(p->diff1_shares, 1u);
    EXPECT_EQ(total_diff1, 1u);
    EXPECT_EQ(total_stale, 0u);
}

TEST_F(SubmitterTest, StopWakesTheSubmitterWaitingForAnswers)
{
    // The submitter blocks in the backend's pop on chain 0's answer queue,
    // where no stop flag is looked at: stopping must wake it.
    run(nonce_submit_thread);
    chain.give(answer(0, 0, 1)); // no pool: taken, and the submitter waits again
    ASSERT_TRUE(eventually([&] { return chain.answers_taken(); }));
    auto stopped = std::async(std::launch::async, [this] { stop_threads(); });
    EXPECT_EQ(stopped.wait_for(PROMPTLY), std::future_status::ready)
        << "the pool threads did not stop";
    stopped.wait(); // a failure above still joins before the test ends
}

TEST_F(SubmitterTest, StaleAnswerIsCountedNotSent)
{
    fake_pool server(collect());
    pool *p = serving_pool(server);
    set_current_pool(p);
    ASSERT_TRUE(job(p, 5, 16));
    run(nonce_submit_thread);
    chain.give(answer(0, 4, 1));
    ASSERT_TRUE(eventually([&] { return total_stale == 1u; }));
    stop_threads();
    EXPECT_EQ(p->stale_shares, 1);
    EXPECT_EQ(p->diff_stale, 16.0);
    EXPECT_EQ(total_diff_stale, 16.0);
    EXPECT_EQ(line_count(), 0u);
    EXPECT_EQ(total_diff1, 0u);
}

TEST_F(SubmitterTest, AnswerOfAnUnknownPoolGoesToTheCurrentPool)
{
    fake_pool server0([](fake_conn &c) {
        while (c.read_line()) {
        }
    });
    fake_pool server1(collect());
    pool *p0 = serving_pool(server0);
    pool *p1 = serving_pool(server1);
    ASSERT_TRUE(job(p0, 1));
    ASSERT_TRUE(job(p1, 1));
    set_current_pool(p1);
    run(nonce_submit_thread);
    chain.give(answer(7, 1, 42));
    ASSERT_TRUE(eventually([&] { return line_count() >= 1; }));
    stop_threads();
    EXPECT_EQ(lines[0], submit_line("L1", 1, 101, 42));
    EXPECT_EQ(p1->diff1_shares, 1u);
    EXPECT_EQ(p0->diff1_shares, 0u);
}

// ---- The retry rule of submissions ---------------------------------------------------------

std::atomic<int> send_attempts{0};
std::atomic<int> sends_to_fail{0};

bool flaky_send(pool *, const char *)
{
    return ++send_attempts > sends_to_fail;
}

struct retry_case {
    int retries;
    int failing;
    bool sent;
    int attempts;
};

void PrintTo(const retry_case &c, std::ostream *os)
{
    *os << "retries " << c.retries << ", " << c.failing << " failing sends";
}

class SubmitRetry : public PipelineTest, public testing::WithParamInterface<retry_case>
{
};

TEST_P(SubmitRetry, RetriesUpToTheLimit)
{
    const retry_case &c = GetParam();
    pool *p = usable_pool();
    ASSERT_TRUE(job(p, 1));
    frontend_runtime_instance()->send_line = flaky_send;
    send_attempts = 0;
    sends_to_fail = c.failing;
    opt_retries = c.retries;
    job_work work = p->job_template;
    const int interval = opt_log_interval;
    opt_log_interval = 0; // every failed send logged
    capture();
    EXPECT_EQ(workio_submit_work(&work, p), c.sent);
    opt_log_interval = interval;
    std::string log = captured();
    EXPECT_EQ(send_attempts, c.attempts);
    int failures = std::min(c.failing, c.attempts);
    EXPECT_EQ(total_ro, failures);
    EXPECT_EQ(p->remote_failures, failures);
    EXPECT_EQ(p->diff1_shares, 1u);
    // A share given up is counted where the API reports discarded work.
    EXPECT_EQ(p->discarded, c.sent ? 0 : 1);
    EXPECT_EQ(total_discarded, c.sent ? 0u : 1u);
    EXPECT_EQ(log.find("Share for pool 0 discarded: it could not be sent") != std::string::npos,
              !c.sent);
    if (failures > 0) {
        EXPECT_THAT(log, HasSubstr("submit_upstream_work stratum_send_line failed 1 count " +
                                   std::to_string(failures - 1)));
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, SubmitRetry,
                         testing::Values(retry_case{3, 0, true, 1}, retry_case{3, 3, true, 4},
                                         retry_case{3, 4, false, 4}, retry_case{3, 100, false, 4},
                                         retry_case{0, 1, false, 1}, retry_case{-1, 25, true, 26}));

TEST_F(PipelineTest, FailedSendsAreAllCountedButLoggedOncePerInterval)
{
    pool *p = usable_pool();
    ASSERT_TRUE(job(p, 1));
    const int retries = opt_retries;
    opt_retries = 0;
    frontend_runtime_instance()->send_line = flaky_send;
    send_attempts = 0;
    sends_to_fail = 1000;
    job_work work = p->job_template;
    auto started = std::chrono::steady_clock::now();
    capture();
    constexpr int shares = 200;
    for (int i = 0; i < shares; i++)
        EXPECT_FALSE(workio_submit_work(&work, p));
    std::string log = captured();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started).count();
    opt_retries = retries;
    EXPECT_EQ(total_ro, shares);
    EXPECT_EQ(p->remote_failures, shares);
    size_t lines = 0;
    for (size_t at = log.find("stratum_send_line failed"); at != std::string::npos;
         at = log.find("stratum_send_line failed", at + 1))
        lines++;
    // One line per log interval at most (the first may fall in the interval
    // an earlier test opened), however long a loaded machine took.
    EXPECT_LE(lines, 1 + static_cast<size_t>(seconds / std::max(opt_log_interval.load(), 1)) + 1) << log;
}

TEST_F(PipelineTest, SubmitToAPoolWithoutConnectionIsDroppedAfterTheRetries)
{
    pool *p = usable_pool();
    ASSERT_TRUE(job(p, 1));
    job_work work = p->job_template;
    capture();
    EXPECT_FALSE(workio_submit_work(&work, p));
    captured();
    EXPECT_EQ(p->remote_failures, 4);
    EXPECT_EQ(total_ro, 4);
    EXPECT_EQ(p->discarded, 1);
}

// Between a connect and its login the connection takes no share: the pool
// would refuse it, and its reply would be read as the login's. The attempt
// fails like a send, and a share that never finds a logged-in connection
// is discarded.
TEST_F(SubmitterTest, NoShareGoesIntoAConnectionBeforeItsLogin)
{
    fake_pool server(collect());
    pool *p = usable_pool(server.url());
    ASSERT_TRUE(stratum_connect(p));
    p->login_id = "L0";
    ASSERT_TRUE(job(p, 1));
    job_work work = p->job_template;
    const int interval = opt_log_interval;
    opt_log_interval = 0; // every failed attempt is logged
    capture();
    EXPECT_FALSE(workio_submit_work(&work, p));
    std::string log = captured();
    EXPECT_EQ(p->remote_failures, 4);
    EXPECT_EQ(p->discarded, 1);
    EXPECT_THAT(log, HasSubstr("submit_upstream_work stratum_send_line failed 1 count 0"));

    stratum_mark_logged_in(p);
    EXPECT_TRUE(workio_submit_work(&work, p));
    // The share and its blank line; one sent before would have come first.
    ASSERT_TRUE(eventually([&] { return line_count() >= 2; }));
    {
        std::lock_guard<std::mutex> lock(lines_mutex);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], HasSubstr("\"method\":\"submit\""));
    }

    // A new connection waits for its own login.
    stratum_disconnect(p);
    ASSERT_TRUE(stratum_connect(p));
    capture();
    EXPECT_FALSE(workio_submit_work(&work, p));
    captured();
    opt_log_interval = interval;
    EXPECT_EQ(p->discarded, 2);
}

TEST_F(PipelineTest, SubmitToAConnectionThePoolClosedIsDiscardedNotLost)
{
    // A TCP connection whose pool end has closed: the kernel would still
    // take a line for it, which the pool would never read.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    int miner = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(miner, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    int pool_end = accept(listener, nullptr, nullptr);
    ASSERT_GE(pool_end, 0);
    close(listener);
    close(pool_end);

    pool *p = usable_pool();
    ASSERT_TRUE(job(p, 1));
    p->sock = miner;
    stratum_mark_logged_in(p);
    ASSERT_TRUE(eventually([&] { return pool_connection_closed(p); }));
    job_work work = p->job_template;
    const int interval = opt_log_interval;
    opt_log_interval = 0; // the discarded line is not held back by an earlier one
    capture();
    EXPECT_FALSE(workio_submit_work(&work, p));
    std::string log = captured();
    opt_log_interval = interval;
    EXPECT_EQ(p->remote_failures, 4);
    EXPECT_EQ(p->discarded, 1);
    EXPECT_EQ(total_discarded, 1u);
    EXPECT_THAT(log, HasSubstr("Share for pool 0 discarded: it could not be sent"));
    {
        std::lock_guard<std::mutex> lock(p->sock_lock);
        p->sock = -1;
    }
    close(miner);
}

} // namespace
