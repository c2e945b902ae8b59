// Tests of the vbk pool dialect: jobs and mempool updates into the header,
// time stamps, stale answers, the exact submit line and share results.
#include <cstring>

#include "common/general/byte_order.h"
#include "pool/vbk.h"
#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// Feeds vbk pool lines to the dialect's handlers and checks what they leave behind. Small builders
// assemble the JSON. The job and mempool handler turns a line into the pool's job template, from
// which the tests copy a work, stamp its time, push it to a recording backend, match an answer
// against it and print the submit line. Tests without a connection call the handlers directly on
// the fixture's pool, while the login and time-too-new tests connect a second pool to a scripted
// local server. The last time stamp is shared state outside the pool, so the fixture resets it
// before each test.
std::string wrapped(const char *name, const std::string &value, const char *type = "T")
{
    return std::string("\"") + name + "\":{\"data\":" + value + ",\"type\":\"" + type + "\"}";
}

std::string hex_of(size_t digits, char fill) { return "\"" + std::string(digits, fill) + "\""; }

// Each member holds raw JSON text, not a plain value: strings carry their own quotes, so a test
// can switch a field to another JSON type. An empty member drops its field from the line. The
// defaults form a job the handler accepts, and a test changes just what it is about.
struct job_fields {
    std::string job_id = "7", version = "2", index = "74565" /* 0x00012345 */,
                timestamp = "1560281088" /* 0x5D000000 */, difficulty = "305419896",
                extra = "1234567890123", prev = hex_of(48, '1'), second = hex_of(48, '2'),
                third = hex_of(48, '3'), merkle = "\"" + std::string(30, 'a') + "0bcc\"",
                target = "\"000000ff" + std::string(40, 'f') + "\"";
};

std::string job_line(const job_fields &f)
{
    std::string s = "{\"command\":\"MINING_JOB\"";
    // An empty text skips the whole field, name included, which is how the missing-field refusals
    // are built.
    auto add = [&s](const char *name, const std::string &v) {
        if (!v.empty())
            s += "," + wrapped(name, v);
    };
    add("job_id", f.job_id);
    add("block_version", f.version);
    add("block_index", f.index);
    add("timestamp", f.timestamp);
    add("difficulty", f.difficulty);
    add("extra_nonce_start", f.extra);
    add("previous_block_hash", f.prev);
    add("second_previous_block_hash", f.second);
    add("third_previous_block_hash", f.third);
    add("merkle_root", f.merkle);
    add("mining_target", f.target);
    return s + "}";
}

// The root must arrive already quoted, as from hex_of; passing bare JSON such as [1] yields the
// wrong type on purpose.
std::string mempool_line(const std::string &job_id, const std::string &merkle)
{
    return "{\"command\":\"MINING_MEMPOOL_UPDATE\"," + wrapped("job_id", job_id) + "," +
           wrapped("new_merkle_root", merkle) + "}";
}

class VbkTest : public PoolTest
{
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        set_frontend_runtime_type(ALGO_VBK);
        p = vbk_pool("stratum+tcp://127.0.0.1:1");
        // The stamp outlives a test. Left alone, it would raise the time stamps of the next test
        // above the values expected there.
        vbk_last_ntime = 0;
    }
    pool *vbk_pool(const std::string &url)
    {
        pool *q = grin29_pool(url, "wallet.rig", "pw");
        q->rpc2 = false;
        return q;
    }
    // Hands the line straight to the handler with no socket involved. False means that the line
    // gave no new job, either because it was refused or because it is some other command.
    bool method(const std::string &line) { return stratum_handle_method_vbk(p, line.c_str()); }
    pool *p = nullptr;
};

// ---- Jobs -------------------------------------------------------------------------------

TEST_F(VbkTest, JobBuildsTheHeaderTargetAndJobWords)
{
    ASSERT_TRUE(method(job_line({})));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    const job_work &t = p->job_template;
    // Index 74565 is 0x00012345, stored big-endian in bytes 0 to 3, followed by version 2 in bytes
    // 4 and 5.
    const uint8_t start[] = {0x00, 0x01, 0x23, 0x45, 0x00, 0x02};
    EXPECT_EQ(memcmp(t.data.data(), start, sizeof start), 0);
    // Of each 24-byte hash only a part fits the header: 12 bytes of the previous one here, then 9
    // bytes each of the second and third. Each hash repeats one digit, so these checks pin the
    // lengths and the order but not which end of a hash is kept.
    for (int i = 6; i < 18; i++)
        EXPECT_EQ(t.data[i], 0x11) << i;
    for (int i = 18; i < 27; i++)
        EXPECT_EQ(t.data[i], 0x22) << i;
    for (int i = 27; i < 36; i++)
        EXPECT_EQ(t.data[i], 0x33) << i;
    // The root is given as 34 digits, thirty a's and then 0bcc. The 32 that fit fill bytes 36 to
    // 51, so fifteen bytes are 0xAA, the last is 0x0B and the cc is dropped.
    EXPECT_EQ(t.data[36], 0xAA);
    EXPECT_EQ(t.data[50], 0xAA);
    EXPECT_EQ(t.data[51], 0x0B) << "digits past the 16 bytes are left out";
    EXPECT_EQ(load_be32(&t.data[52]), 0x5D000000u);
    EXPECT_EQ(load_be32(&t.data[56]), 305419896u);
    EXPECT_EQ(load_be32(&t.data[60]), 0u);
    // The target text starts 000000ff, so byte 3 is the first one that is not zero; byte 23 is the
    // last of the 48 digits.
    EXPECT_EQ(t.target[3], 0xFF);
    EXPECT_EQ(t.target[23], 0xFF);
    EXPECT_EQ(t.job_id, "7");
    // The words keep the id, time and extra nonce as numbers beside the header, and the submit
    // line later prints these values.
    EXPECT_EQ(vbk_job_word_id(t), 7u);
    EXPECT_EQ(vbk_job_word_time(t), 0x5D000000u);
    EXPECT_EQ(vbk_job_word_extra_nonce(t), 1234567890123u);
    EXPECT_EQ(t.difficulty, 305419896.0);
    EXPECT_EQ(p->share_difficulty, 305419896.0);
}

TEST_F(VbkTest, IntegerFieldsOfAnotherTypeReadAsZeroAndWrapAt32Bits)
{
    job_fields f;
    // As a signed 32-bit number 4294967295 is -1, and the id's text shows the wrapped value. The
    // difficulty below, 4294967296, is 2^32 and wraps to 0.
    f.job_id = "4294967295";
    // The quotes make the version a JSON string, which reads as 0 instead of refusing the job.
    f.version = "\"2\"";
    f.difficulty = "4294967296";
    ASSERT_TRUE(method(job_line(f)));
    EXPECT_EQ(p->job_template.job_id, "-1");
    EXPECT_EQ(p->job_template.data[5], 0);
    EXPECT_EQ(p->job_template.difficulty, 0.0);
}

// A line the handler must refuse, with the name that the test instance gets.
struct vbk_refusal {
    const char *name;
    std::string line;
};

// GoogleTest finds this by argument type and prints the name on failure; without it the parameter
// would be dumped as raw bytes.
void PrintTo(const vbk_refusal &c, std::ostream *os) { *os << c.name; }

class VbkRefusal : public VbkTest, public testing::WithParamInterface<vbk_refusal>
{
};

TEST_P(VbkRefusal, KeepsTheJobAndLowersNewJob)
{
    // A good job goes first, so that there is a template to preserve and a raised new-job flag for
    // the refusal to lower.
    ASSERT_TRUE(method(job_line({})));
    const job_work before = p->job_template;
    capture();
    EXPECT_FALSE(method(GetParam().line));
    const std::string log = captured();
    EXPECT_THAT(log, HasSubstr("stratum_handle_method_vbk: invalid parameters"));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.data, before.data);
    EXPECT_EQ(p->job_template.target, before.target);
    EXPECT_EQ(p->job_template.job_id, before.job_id);
    EXPECT_EQ(p->job_template.algo_words, before.algo_words);
}

// Returns the default job with one change applied. The parameter is a plain function pointer, so
// the lambdas passed in cannot capture anything.
job_fields with(void (*change)(job_fields &))
{
    job_fields f;
    change(f);
    return f;
}

// The lengths sit just under what is needed: 31 digits where the root takes 32, and 46 where the
// default target has 48. Longer input is no error, as the 34-digit root of the default job shows.
INSTANTIATE_TEST_SUITE_P(
    Vbk, VbkRefusal,
    testing::Values(
        vbk_refusal{"Merkle31Digits", job_line(with([](job_fields &f) { f.merkle = hex_of(31, 'a'); }))},
        vbk_refusal{"TargetShort", job_line(with([](job_fields &f) { f.target = hex_of(46, 'f'); }))},
        vbk_refusal{"HashNotString", job_line(with([](job_fields &f) { f.prev = "12"; }))},
        vbk_refusal{"HashNotHex", job_line(with([](job_fields &f) { f.third = hex_of(48, 'g'); }))},
        vbk_refusal{"MissingJobId", job_line(with([](job_fields &f) { f.job_id = ""; }))},
        vbk_refusal{"MissingExtraNonce", job_line(with([](job_fields &f) { f.extra = ""; }))},
        vbk_refusal{"NotWrapped", "{\"command\":\"MINING_JOB\",\"job_id\":5}"},
        vbk_refusal{"BadMempoolRoot", mempool_line("9", hex_of(30, 'b'))},
        vbk_refusal{"MempoolRootNotString", mempool_line("9", "[1]")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VbkTest, MempoolUpdateRenamesTheJobAndChangesItsMerkleRoot)
{
    ASSERT_TRUE(method(job_line({})));
    job_work work = p->job_template;
    // Zero means the work still matches the template. The flag is cleared next so that the update
    // itself has to raise it again.
    EXPECT_EQ(check_job_vbk(&work, p), 0);
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    ASSERT_TRUE(method(mempool_line("12", hex_of(32, 'e'))));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.job_id, "12");
    EXPECT_EQ(p->job_template.data[36], 0xEE);
    EXPECT_EQ(p->job_template.data[51], 0xEE);
    EXPECT_EQ(p->job_template.data[35], 0x33) << "the rest of the header stays";
    EXPECT_EQ(check_job_vbk(&work, p), 2) << "a new merkle root is a new job";

    // A new id with the same root is no new job, but the next push takes the id.
    work = p->job_template;
    // Only the id differs from the work, so the check reports no new job. The push must still copy
    // the id and its word, or shares would be submitted under the old one.
    ASSERT_TRUE(method(mempool_line("13", hex_of(32, 'e'))));
    EXPECT_EQ(check_job_vbk(&work, p), 0);
    pre_push_work_vbk_at(&work, p, false, 100);
    EXPECT_EQ(work.job_id, "13");
    EXPECT_EQ(vbk_job_word_id(work), 13u);
}

TEST_F(VbkTest, OtherCommandsGoToTheResponseHandler)
{
    // Raised beforehand to tell a command that is merely not a job, which leaves the flag alone,
    // from a refused job, which lowers it.
    pool_tset(p, POOL_FLAG_NEW_JOB);
    EXPECT_FALSE(method("{\"command\":\"MINING_SUBMIT_SUCCESS\"}"));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB)) << "untouched";
    capture();
    EXPECT_FALSE(method("[1,2]"));
    EXPECT_FALSE(method("{\"command\":5}"));
    EXPECT_FALSE(method("{\"comm"));
    const std::string log = captured();
    EXPECT_THAT(log, HasSubstr("JSON does not have 'command' object"));
    EXPECT_THAT(log, HasSubstr("JSON decode failed(1): "));
}

TEST_F(VbkTest, CommandCodes)
{
    // Codes 0 to 8 are the known commands. 9 is a command that is not recognised, and lower case
    // shows that matching is case-sensitive; 10 is a message with no command member at all.
    const std::pair<const char *, int> table[] = {
        {"{\"command\":\"CAPABILITIES\"}", 0},         {"{\"command\":\"MINING_AUTH_FAILURE\"}", 1},
        {"{\"command\":\"MINING_AUTH_SUCCESS\"}", 2},  {"{\"command\":\"MINING_SUBSCRIBE_FAILURE\"}", 3},
        {"{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"}", 4}, {"{\"command\":\"MINING_SUBMIT_FAILURE\"}", 5},
        {"{\"command\":\"MINING_SUBMIT_SUCCESS\"}", 6}, {"{\"command\":\"MINING_JOB\"}", 7},
        {"{\"command\":\"MINING_MEMPOOL_UPDATE\"}", 8}, {"{\"command\":\"mining_job\"}", 9},
        {"{\"cmd\":\"MINING_JOB\"}", 10},
    };
    for (const auto &[line, code] : table) {
        json_ref m(json_loads(line, 0, nullptr));
        EXPECT_EQ(get_command_type(m.get()), code) << line;
    }
}

// ---- Time stamps ------------------------------------------------------------------------

TEST_F(VbkTest, TimeStampsNeverRepeatAndNeverPrecedeThePool)
{
    // The steps below share one work and the last stamp, so their order matters: each expected
    // time depends on the push before it.
    ASSERT_TRUE(method(job_line({}))); // the job's time: 0x5D000000
    job_work work = p->job_template;
    const uint32_t job_time = 0x5D000000;

    // The pool's clock ahead of ours: its time.
    pre_push_work_vbk_at(&work, p, true, job_time - 50);
    EXPECT_EQ(load_be32(&work.data[52]), job_time);
    EXPECT_EQ(vbk_job_word_time(work), job_time);
    // The clock standing still: one more per push.
    pre_push_work_vbk_at(&work, p, false, job_time - 50);
    EXPECT_EQ(load_be32(&work.data[52]), job_time + 1);
    // The clock now equals the last stamp, job_time + 1, and an equal time would repeat it, so the
    // result is again one more.
    pre_push_work_vbk_at(&work, p, false, job_time + 1);
    EXPECT_EQ(load_be32(&work.data[52]), job_time + 2);
    // Our clock moving on: ours.
    pre_push_work_vbk_at(&work, p, false, job_time + 10);
    EXPECT_EQ(load_be32(&work.data[52]), job_time + 10);
    EXPECT_EQ(vbk_last_ntime, job_time + 10);
    // A new job whose time is behind ours starts from ours.
    work = p->job_template;
    // The fresh copy carries the pool's job_time again, but the clock at job_time + 20 is later
    // than both that and the last stamp, so it wins.
    pre_push_work_vbk_at(&work, p, true, job_time + 20);
    EXPECT_EQ(load_be32(&work.data[52]), job_time + 20);
    EXPECT_EQ(work.pool_id, static_cast<uint64_t>(p->pool_no));
}

std::vector<work_vbk> pushed_vbk;

// Stands in for the backend and keeps a copy of the pushed work, so the test can look at it after
// the push has returned.
int record_vbk(backend_runtime *, const void *w)
{
    pushed_vbk.push_back(*static_cast<const work_vbk *>(w));
    return 0;
}

TEST_F(VbkTest, PushCarriesHeaderTagAndTargetBits)
{
    ASSERT_TRUE(method(job_line({})));
    job_work work = p->job_template;
    pre_push_work_vbk_at(&work, p, true, 0x5D000100);
    backend_runtime rt{};
    rt.push_work = record_vbk;
    // The vector is shared by the whole program, so it is emptied before counting.
    pushed_vbk.clear();
    EXPECT_EQ(push_work_vbk(&rt, &work), 0);
    ASSERT_EQ(pushed_vbk.size(), 1u);
    const work_vbk &w = pushed_vbk[0];
    EXPECT_EQ(w.job_id, 7);
    // The tag is the stamped time, not the job's own 0x5D000000. An answer brings it back, and
    // that is how the share gets the time it was mined with.
    EXPECT_EQ(w.job_tag, 0x5D000100u);
    // The bits are the leading zero bits of the target: three zero bytes before 0xff make 3 * 8 =
    // 24.
    EXPECT_EQ(w.target_bits, 24u) << "target 00 00 00 ff ...";
    EXPECT_EQ(load_be32(&w.header[52]), 0x5D000100u);
    EXPECT_TRUE(std::equal(w.header.begin(), w.header.end(), work.data.begin()));
}

// ---- Answers and submissions ------------------------------------------------------------

TEST_F(VbkTest, AnswerOfARetiredJobIsStale)
{
    ASSERT_TRUE(method(job_line({})));
    ans_vbk a{};
    a.nonce = 0x12345678;
    a.job_tag = 0x5D000009;
    // The tail is the merkle root in header bytes 36 to 51, which ties an answer to the job it was
    // mined on.
    std::copy(p->job_template.data.begin() + 36, p->job_template.data.begin() + 52,
              a.header_tail.begin());
    job_work work = p->job_template;
    EXPECT_EQ(nonce_pop_handler_vbk(p, &work, &a), 0);
    EXPECT_EQ(work.nonce, 0x12345678u);
    // The time comes from the answer's tag, since the work may have been stamped anew after the
    // answer's header was pushed.
    EXPECT_EQ(vbk_job_word_time(work), 0x5D000009u);

    // The new root no longer equals the tail held in the answer, so the same answer that passed
    // above is now turned away.
    ASSERT_TRUE(method(mempool_line("8", hex_of(32, 'd'))));
    work = p->job_template;
    capture();
    EXPECT_EQ(nonce_pop_handler_vbk(p, &work, &a), 1);
    EXPECT_THAT(captured(), HasSubstr("vbk job retired"));
}

TEST_F(VbkTest, SubmitLineIsExactAndIdsCountFromTheSubscription)
{
    ASSERT_TRUE(method(job_line({})));
    // Login sets this after subscribing; here it is set by hand because the test does not log in.
    p->submit_id = VBK_FIRST_SUBMIT_ID;
    job_work work = p->job_template;
    ans_vbk a{};
    // Above the signed 32-bit range, so the line shows that the nonce is printed unsigned, as
    // 4294967280. The tag 0x5D000001 likewise becomes nTime 1560281089.
    a.nonce = 0xFFFFFFF0;
    a.job_tag = 0x5D000001;
    std::copy(work.data.begin() + 36, work.data.begin() + 52, a.header_tail.begin());
    // Must run before the line is prepared, as it puts the answer's nonce and time into the work
    // that the line is printed from.
    ASSERT_EQ(nonce_pop_handler_vbk(p, &work, &a), 0);
    char buffer[SUBMIT_LINE_MAX];
    stratum_prepare_upstream_work_vbk(&work, p, buffer);
    EXPECT_STREQ(buffer,
                 "{\"command\":\"MINING_SUBMIT\",\"request_id\":{\"data\":2500000,\"type\":"
                 "\"REQUEST_ID\"},\"job_id\":{\"data\":7,\"type\":\"JOB_ID\"},\"nTime\":{\"data\":"
                 "1560281089,\"type\":\"TIMESTAMP\"},\"nonce\":{\"data\":4294967280,\"type\":"
                 "\"NONCE\"},\"extra_nonce\":{\"data\":1234567890123,\"type\":\"EXTRA_NONCE\"}}");
    // Preparing a line uses up an id, so a second call on the same work prints 2500001.
    stratum_prepare_upstream_work_vbk(&work, p, buffer);
    EXPECT_THAT(buffer, HasSubstr("{\"data\":2500001,"));
}

TEST_F(VbkTest, ShareResults)
{
    EXPECT_TRUE(stratum_handle_response_vbk("{\"command\":\"MINING_SUBMIT_SUCCESS\"}", p));
    EXPECT_EQ(p->accepted, 1u);
    capture();
    // An ordinary reason such as "low" just counts as a rejected share and leaves the connection
    // up.
    EXPECT_TRUE(stratum_handle_response_vbk(
        "{\"command\":\"MINING_SUBMIT_FAILURE\",\"reason\":{\"data\":\"low\",\"type\":\"R\"}}", p));
    EXPECT_TRUE(stratum_handle_response_vbk("{\"command\":\"MINING_JOB\"}", p))
        << "a job that did not decode counts as a rejected share";
    // Text that is not JSON is not handled and moves neither counter, so the two rejections come
    // from the two calls above.
    EXPECT_FALSE(stratum_handle_response_vbk("nope", p));
    const std::string log = captured();
    EXPECT_THAT(log, HasSubstr("stratum_handle_response_vbk, Submitting a share failed for the "
                               "following reason: low"));
    EXPECT_THAT(log, Not(HasSubstr("Stratum connection interrupted")));
    EXPECT_EQ(p->rejected, 2u);
    EXPECT_EQ(p->accepted, 1u);
}

TEST_F(VbkTest, TimeTooNewDropsTheConnectionAndMarksThePoolDead)
{
    // The server waits for a line that does not come, which keeps the connection open until the
    // miner's side drops it.
    fake_pool server([](fake_conn &c) { c.read_line(); });
    pool *q = vbk_pool(server.url());
    ASSERT_TRUE(stratum_connect(q));
    {
        // Both the idle state and the new-job flag are set to the opposite of what is expected at
        // the end, so the checks prove that the handler changed them. The lock guards the idle
        // member.
        std::lock_guard<std::mutex> lock(q->pool_test_lock);
        q->idle = false;
    }
    pool_tset(q, POOL_FLAG_NEW_JOB);
    capture();
    EXPECT_TRUE(stratum_handle_response_vbk(
        "{\"command\":\"MINING_SUBMIT_FAILURE\",\"reason\":{\"data\":\"time-too-new\"}}", q));
    EXPECT_THAT(captured(), HasSubstr("Stratum connection interrupted"));
    EXPECT_EQ(q->sock, -1);
    EXPECT_FALSE(pool_tget(q, POOL_FLAG_NEW_JOB));
    EXPECT_TRUE(pool_tget(q, POOL_FLAG_IDLE));
    EXPECT_EQ(q->rejected, 1u);
}

// ---- Login ------------------------------------------------------------------------------

struct vbk_login_case {
    const char *name;
    std::vector<std::string> replies; // one per line the miner sends, the first unasked
    bool ok;
    const char *message;
    size_t requests; // lines the miner sent
};

void PrintTo(const vbk_login_case &c, std::ostream *os)
{
    *os << c.name;
}

class VbkLogin : public VbkTest, public testing::WithParamInterface<vbk_login_case>
{
};

// Read from the right, the last six flags are all set. The mempool flag is the sixth, which is why
// 011111 is refused while this passes, and five digits are too few to be valid.
constexpr const char *CAPS_OK = "{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"0111111\"}}";
constexpr const char *AUTH_OK = "{\"command\":\"MINING_AUTH_SUCCESS\"}";
constexpr const char *SUB_OK = "{\"command\":\"MINING_SUBSCRIBE_SUCCESS\"}";

TEST_P(VbkLogin, Outcome)
{
    const vbk_login_case &c = GetParam();
    std::vector<std::string> got;
    // Sends the greeting unasked, then answers each further line with the next reply. The closing
    // loop collects whatever the miner sends beyond the script until it disconnects, so an extra
    // request shows up in the count.
    fake_pool server([&](fake_conn &conn) {
        conn.send(c.replies[0] + "\n");
        for (size_t i = 1; i < c.replies.size(); i++) {
            if (auto l = conn.read_line())
                got.push_back(*l);
            conn.send(c.replies[i] + "\n");
        }
        while (auto l = conn.read_line())
            got.push_back(*l);
    });
    pool *q = vbk_pool(server.url());
    ASSERT_TRUE(stratum_connect(q));
    // Lets debug messages reach the capture too, as the expected text may be logged at that level.
    opt_log_level = LOG_LEVEL_DEBUG;
    capture();
    EXPECT_EQ(stratum_login_vbk(q), c.ok);
    const std::string log = captured();
    // The disconnect ends the server's reading loop, and waiting for it to finish comes before any
    // look at got, which the server fills while it runs.
    stratum_disconnect(q);
    ASSERT_TRUE(server.wait_served(1));
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_EQ(got.size(), c.requests);
    if (got.size() >= 1) {
        // The comparison is exact, so the order of the members counts as well as their values.
        EXPECT_EQ(got[0],
                  "{\"command\":\"MINING_AUTH\",\"password\":{\"data\":\"pw\",\"type\":\"PASSWORD\"},"
                  "\"request_id\":{\"data\":1,\"type\":\"REQUEST_ID\"},\"username\":{\"data\":"
                  "\"wallet.rig\",\"type\":\"USERNAME\"}}");
    }
    if (got.size() >= 2) {
        EXPECT_EQ(got[1], "{\"command\":\"MINING_SUBSCRIBE\",\"request_id\":{\"data\":2,\"type\":"
                          "\"REQUEST_ID\"},\"update_frequency_ms\":{\"data\":100,\"type\":"
                          "\"FREQUENCY_MS\"}}");
        EXPECT_EQ(q->submit_id, VBK_FIRST_SUBMIT_ID);
    }
}

// The request count shows where login stopped: 0 when the capabilities are refused, 1 after
// authentication fails, 2 once a subscription was sent. A failure without a reason, as in AuthOdd,
// gets the general message instead.
INSTANTIATE_TEST_SUITE_P(
    Vbk, VbkLogin,
    testing::Values(
        vbk_login_case{
            "Ok", {CAPS_OK, AUTH_OK, SUB_OK}, true, "Successfully subscribed to server!", 2},
        vbk_login_case{
            "MissingMempoolAck",
            {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"011111\"}}"},
            false,
            "does not support MINING_MEMPOOL_UPDATE_ACK according to its bitflag (011111)",
            0},
        vbk_login_case{"FiveFlags",
                       {"{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"11111\"}}"},
                       false,
                       "The server did not send a valid capabilities command!",
                       0},
        vbk_login_case{"NotCapabilities",
                       {AUTH_OK},
                       false,
                       "Instead, it sent the command: {\"command\":\"MINING_AUTH_SUCCESS\"}",
                       0},
        vbk_login_case{"AuthRefused",
                       {CAPS_OK, "{\"command\":\"MINING_AUTH_FAILURE\",\"reason\":\"bad key\"}"},
                       false,
                       "Unable to authenticate to the server: bad key",
                       1},
        vbk_login_case{"AuthOdd",
                       {CAPS_OK, "{\"command\":\"MINING_AUTH_FAILURE\"}"},
                       false,
                       "The server did not send a valid mining authentication response command!",
                       1},
        vbk_login_case{
            "SubscribeRefused",
            {CAPS_OK, AUTH_OK, "{\"command\":\"MINING_SUBSCRIBE_FAILURE\",\"reason\":\"full\"}"},
            false,
            "Unable to subscribe to the server: full",
            2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VbkTest, LoginNamesEachMissingFlag)
{
    fake_pool server([](fake_conn &c) {
        // Counted from the right, starting at 0, bits 1, 3 and 5 are set and 0, 2 and 4 are
        // missing. Login must report all three missing ones rather than stop at the first.
        c.send("{\"command\":\"CAPABILITIES\",\"capabilities\":{\"data\":\"101010\"}}\n");
        c.read_line();
    });
    pool *q = vbk_pool(server.url());
    ASSERT_TRUE(stratum_connect(q));
    capture();
    EXPECT_FALSE(stratum_login_vbk(q));
    const std::string log = captured();
    stratum_disconnect(q);
    // The trailing space ends the name, so a longer name with the same beginning cannot match by
    // accident.
    for (const char *name : {"MINING_AUTH ", "MINING_SUBMIT ", "MINING_RESET_ACK "})
        EXPECT_THAT(log, HasSubstr(std::string("does not support ") + name)) << name;
    for (const char *name : {"MINING_SUBSCRIBE ", "MINING_UNSUBSCRIBE ", "MINING_MEMPOOL"})
        EXPECT_THAT(log, Not(HasSubstr(std::string("does not support ") + name))) << name;
}

} // namespace
