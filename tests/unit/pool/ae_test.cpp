// Tests of the ae pool dialect: jobs and difficulty, stale answers, the exact
// submit line, share results, the pool's requests and extranonce updates.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "pool/ae.h"
#include "pool/difficulty.h"
#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// 64 hex digits for a 32-byte hash. The last byte, 0x0B, differs from the 0xAA of the others, so a
// reversed or shifted copy shows up in the checks of the first and last byte.
const std::string HASH = std::string(62, 'a') + "0b";

// Builds a notify line from pieces that are already JSON. Strings have to come in through q(),
// while bare numbers go in as they are, which lets a test send a parameter of the wrong type.
std::string notify(const std::string &job_id, const std::string &hash, const std::string &value,
                   const std::string &nbits, const char *clean = "true")
{
    return "{\"id\":null,\"method\":\"mining.notify\",\"params\":[" + job_id + "," + hash + "," +
           value + "," + nbits + "," + clean + "]}";
}

// Adds the quotes without escaping anything, so the text must not contain quotes or backslashes.
std::string q(const std::string &s) { return "\"" + s + "\""; }

// Sets the miner to the ae algorithm and prepares a pool that these tests leave unconnected: lines
// go straight into the method handler through method(). Tests that need a real connection build a
// second pool on the address of a fake server.
class AeTest : public PoolTest
{
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        set_frontend_runtime_type(ALGO_AE);
        p = ae_pool("stratum+tcp://127.0.0.1:1");
    }
    // Starts from the grin29 pool helper and overrides what differs here. With next_diff at 1, a
    // notify that comes before any mining.set_difficulty yields a job of difficulty 1, whose
    // target asks for 0 bits.
    pool *ae_pool(const std::string &url)
    {
        pool *r = grin29_pool(url, "wallet.rig", "pw");
        r->rpc2 = false;
        r->next_diff = 1.0;
        return r;
    }
    bool method(const std::string &line) { return stratum_handle_method_ae(p, line.c_str()); }
    pool *p = nullptr;
};

// ---- Targets ----------------------------------------------------------------------------

TEST_F(AeTest, TargetBitsFollowTheDifficulty)
{
    // The bits are the base-2 logarithm of the difficulty rounded up and held between 0 and 64. So
    // 4 gives 2 but 4.01 gives 3, anything up to 1 gives 0, and 1e30, which is above 2 to the
    // power 64, stops at 64.
    const std::pair<double, int> table[] = {{-5, 0}, {0, 0}, {0.5, 0}, {1, 0},   {1.5, 1},
                                            {2, 1},  {3, 2}, {4, 2},   {4.01, 3}, {1024, 10},
                                            {1e30, 64}, {18446744073709551616.0, 64}};
    for (const auto &[d, bits] : table) {
        EXPECT_EQ(ae_target_bits(d), bits) << d;
        std::array<uint8_t, 32> target{};
        ae_fill_target(target.data(), d);
        // Reading the bits back from the filled target checks that both functions agree, not just
        // that the number is right.
        EXPECT_EQ(bit_difficulty(target.data()), bits) << "read back from the target, d " << d;
    }
}

// ---- Jobs -------------------------------------------------------------------------------

TEST_F(AeTest, NotifyComposesTheJob)
{
    // The extranonce has to be in place before the notify, because the job data is composed when
    // the notify is handled.
    p->xnonce1 = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_TRUE(method("{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[4]}"));
    ASSERT_TRUE(method(notify(q("305"), q(HASH), "305", q("1a2b3c4d"))));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    const job_work &t = p->job_template;
    EXPECT_EQ(t.job_id, "305");
    EXPECT_EQ(ae_job_value(t), 305u);
    EXPECT_EQ(t.data[0], 0xAA);
    EXPECT_EQ(t.data[31], 0x0B);
    // The hash fills bytes 0 to 31, the four nbits bytes follow at 32 in the order they were sent,
    // and the extranonce starts at 36. The final zero here is byte 40, the first one after a
    // 4-byte extranonce.
    const uint8_t tail[] = {0x1A, 0x2B, 0x3C, 0x4D, 0xDE, 0xAD, 0xBE, 0xEF, 0};
    EXPECT_EQ(memcmp(&t.data[32], tail, sizeof tail), 0);
    for (size_t i = 40; i < t.data.size(); i++)
        ASSERT_EQ(t.data[i], 0) << i;
    // The difficulty of 4 set before the notify gives a target of 2 bits.
    EXPECT_EQ(bit_difficulty(t.target.data()), 2);
    EXPECT_EQ(t.difficulty, 4.0);
    EXPECT_EQ(p->share_difficulty, 4.0);
    EXPECT_TRUE(p->swork.clean);
}

TEST_F(AeTest, SetDifficultyAppliesFromTheNextNotify)
{
    ASSERT_TRUE(method(notify(q("1"), q(HASH), "1", q("00000000"))));
    // Zero, negative, absent and text difficulties are each refused, and a refusal leaves the
    // pending next_diff as it was.
    EXPECT_FALSE(method("{\"method\":\"mining.set_difficulty\",\"params\":[0]}"));
    EXPECT_FALSE(method("{\"method\":\"mining.set_difficulty\",\"params\":[-1]}"));
    EXPECT_FALSE(method("{\"method\":\"mining.set_difficulty\",\"params\":[]}"));
    EXPECT_FALSE(method("{\"method\":\"mining.set_difficulty\",\"params\":[\"8\"]}"));
    EXPECT_EQ(p->next_diff, 1.0);
    // The new value waits in next_diff: the current job stays at 1 and the following notify picks
    // up 1000.5. That lies between 512 and 1024, so its target needs 10 bits.
    EXPECT_TRUE(method("{\"method\":\"mining.set_difficulty\",\"params\":[1000.5]}"));
    EXPECT_EQ(p->job_template.difficulty, 1.0) << "the job in hand keeps its difficulty";
    ASSERT_TRUE(method(notify(q("2"), q(HASH), "2", q("00000000"))));
    EXPECT_EQ(p->job_template.difficulty, 1000.5);
    EXPECT_EQ(bit_difficulty(p->job_template.target.data()), 10);
}

struct ae_refusal {
    const char *name;
    std::string line;
};

// GoogleTest finds this by argument type and prints the case name in place of the structure's raw
// bytes.
void PrintTo(const ae_refusal &c, std::ostream *os) { *os << c.name; }

class AeRefusal : public AeTest, public testing::WithParamInterface<ae_refusal>
{
};

// A valid job 9 comes first, so that there is a job to keep and a raised new-job flag to lower. A
// refused notify must not change the job in part, since the miner goes on working with it.
TEST_P(AeRefusal, KeepsTheJobAndLowersNewJob)
{
    ASSERT_TRUE(method(notify(q("9"), q(HASH), "9", q("01020304"))));
    const job_work before = p->job_template;
    capture();
    EXPECT_FALSE(method(GetParam().line));
    EXPECT_THAT(captured(), HasSubstr("Stratum notify: invalid parameters"));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.job_id, "9");
    EXPECT_EQ(p->job_template.data, before.data);
    EXPECT_EQ(ae_job_value(p->job_template), 9u);
}

// The named field is the one thing wrong in each of the first eight lines; the last two break the
// parameter list itself. NbitsNumber sends 16909060, which is 0x01020304 as a bare number, so its
// type alone is at fault.
INSTANTIATE_TEST_SUITE_P(
    Ae, AeRefusal,
    testing::Values(
        ae_refusal{"IdNumber", notify("10", q(HASH), "10", q("01020304"))},
        ae_refusal{"IdEmpty", notify(q(""), q(HASH), "10", q("01020304"))},
        ae_refusal{"Hash63", notify(q("10"), q(HASH.substr(1)), "10", q("01020304"))},
        ae_refusal{"Hash65", notify(q("10"), q(HASH + "a"), "10", q("01020304"))},
        ae_refusal{"HashNotHex", notify(q("10"), q(std::string(64, 'x')), "10", q("01020304"))},
        ae_refusal{"NbitsShort", notify(q("10"), q(HASH), "10", q("010203"))},
        ae_refusal{"NbitsNotHex", notify(q("10"), q(HASH), "10", q("0102030g"))},
        ae_refusal{"NbitsNumber", notify(q("10"), q(HASH), "10", "16909060")},
        ae_refusal{"ParamsObject", "{\"method\":\"mining.notify\",\"params\":{\"a\":1}}"},
        ae_refusal{"NoParams", "{\"method\":\"mining.notify\"}"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AeTest, JobIdThatIsNotTheJobValueIsKeptWithAWarning)
{
    capture();
    ASSERT_TRUE(method(notify(q("abc"), q(HASH), "77", q("00000000"))));
    EXPECT_THAT(captured(), HasSubstr("ae job id \"abc\" is not the decimal form of its job value 77"));
    EXPECT_EQ(p->job_template.job_id, "abc");
    capture();
    // The job value is kept as an unsigned 32-bit number, so -1 reads as 4294967295. That equals
    // the job id sent with it, and no warning is due.
    ASSERT_TRUE(method(notify(q("4294967295"), q(HASH), "-1", q("00000000"))));
    ASSERT_TRUE(method(notify(q("5"), q(HASH), "\"5\"", q("00000000"))));
    const std::string log = captured();
    EXPECT_THAT(log, Not(HasSubstr("4294967295\" is not")));
    EXPECT_THAT(log, HasSubstr("\"5\" is not the decimal form of its job value 0"))
        << "a job value of another type reads as 0";
}

// ---- Answers and submissions ------------------------------------------------------------

TEST_F(AeTest, AnswersOfOtherJobsAreStaleAndHighJobValuesStillMatch)
{
    // 3000000000 is above 2147483647, the largest signed 32-bit value. Sign extension on one side
    // of the comparison would make it negative there, and good answers would be taken for stale
    // ones.
    ASSERT_TRUE(method(notify(q("3000000000"), q(HASH), "3000000000", q("00000000"))));
    job_work work = p->job_template;
    ans_ae a{};
    a.job_id = 2999999999;
    // The handler returns 1 for an answer to another job, here one off from the current value, and
    // 0 for an answer that may be submitted.
    EXPECT_EQ(nonce_pop_handler_ae(p, &work, &a), 1);
    a.job_id = 3000000000; // zero-extended, as the chips return it
    EXPECT_EQ(nonce_pop_handler_ae(p, &work, &a), 0);
}

TEST_F(AeTest, SubmitLineIsExact)
{
    ASSERT_TRUE(method(notify(q("12"), q(HASH), "12", q("00000000"))));
    // The line uses the current submit_id and then advances it, which is why the second call
    // further down carries 6. Preparing a line twice therefore gives two different requests.
    p->submit_id = 5;
    job_work work = p->job_template;
    ans_ae a{};
    a.job_id = 12;
    a.nonce = 0xBEEF;
    for (size_t i = 0; i < 42; i++) {
        // Signs alternate and sizes grow: 0, -1000003, 2000006 and so on to -41000123 for the last
        // word. A swapped, dropped or unsigned word would change the text, and the largest still
        // fits 32 bits.
        const int32_t w = (i % 2 ? -1 : 1) * static_cast<int32_t>(i * 1000003);
        // The answer holds its words as plain bytes, so each one is copied in rather than stored
        // through a cast pointer.
        memcpy(&a.result_data[4 * i], &w, 4);
    }
    ASSERT_EQ(nonce_pop_handler_ae(p, &work, &a), 0);
    EXPECT_EQ(work.nonce, 0xBEEFu);
    // The length counts the 42 words of 4 bytes, 168 in all, while the vector behind it is 4 bytes
    // longer. Code that reads the solution has to go by solution_len and not by the size of the
    // vector.
    EXPECT_EQ(work.solution_len, 168u);
    EXPECT_EQ(work.solution.size(), 172u);
    char buffer[SUBMIT_LINE_MAX];
    stratum_prepare_upstream_work_ae(&work, p, buffer);
    std::string words;
    for (size_t i = 0; i < 42; i++)
        words += format_text(i ? ",%d" : "%d", (i % 2 ? -1 : 1) * static_cast<int>(i * 1000003));
    // The nonce is padded to eight hex digits, so 0xBEEF becomes 0000beef, and the solution words
    // are written as signed decimals.
    EXPECT_EQ(std::string(buffer), "{\"method\":\"mining.submit\",\"id\":5,\"params\":[\"wallet.rig\","
                                   "\"12\",\"0000beef\",[" + words + "]]}\r\n");
    stratum_prepare_upstream_work_ae(&work, p, buffer);
    EXPECT_THAT(buffer, HasSubstr("\"id\":6,"));
}

TEST_F(AeTest, ShareResults)
{
    capture();
    // Ids 5 and 9 are answers to shares and move one counter each. Id 3 is that of the extranonce
    // subscription sent at login, so its reply must not count as a share; a text id or an absent
    // result is not counted either.
    EXPECT_TRUE(stratum_handle_response_ae("{\"id\":5,\"result\":true,\"error\":null}", p));
    EXPECT_TRUE(stratum_handle_response_ae(
        "{\"id\":9,\"result\":false,\"error\":[23,\"low difficulty\",null]}", p));
    EXPECT_FALSE(stratum_handle_response_ae("{\"id\":3,\"result\":true}", p));
    EXPECT_FALSE(stratum_handle_response_ae("{\"id\":\"7\",\"result\":true}", p));
    EXPECT_FALSE(stratum_handle_response_ae("{\"id\":7}", p));
    EXPECT_THAT(captured(), HasSubstr("handle response"));
    EXPECT_EQ(p->accepted, 1u);
    EXPECT_EQ(p->rejected, 1u);
}

// ---- Pool requests, over a connection ---------------------------------------------------

class AeWire : public AeTest
{
  protected:
    // Offers each line to the method handler and returns what the miner sent back.
    std::vector<std::string> exchange(const std::vector<std::string> &lines, bool expect_replies)
    {
        // The server thread fills these while the test thread waits. They are declared before the
        // server, so they are destroyed after it.
        std::mutex mutex;
        std::vector<std::string> got;
        std::atomic<bool> done{false};
        fake_pool server([&](fake_conn &c) {
            for (size_t i = 0; i < lines.size(); i++) {
                // When replies are expected the read may take as long as PROMPTLY. When silence is
                // expected, a short wait of 300 ms keeps the test quick, and the first read that
                // gets nothing ends the loop.
                auto l = c.read_line(expect_replies ? PROMPTLY : std::chrono::milliseconds(300));
                if (!l)
                    break;
                std::lock_guard<std::mutex> lock(mutex);
                got.push_back(*l);
            }
            // Set after an early break as well, so the waiting side is released even when fewer
            // lines arrive than were offered.
            done = true;
        });
        pool *r = ae_pool(server.url());
        r->stratum_url = server.url();
        EXPECT_TRUE(stratum_connect(r));
        // The requests go directly to the handler; only the miner's replies travel over the
        // connection.
        for (const std::string &l : lines)
            results.push_back(stratum_handle_method_ae(r, l.c_str()));
        // Kept so that a test can look at the socket and the address after the exchange.
        last = r;
        // The server reads on its own thread: wait until it has read all
        // it will get.
        auto deadline = std::chrono::steady_clock::now() + PROMPTLY;
        // The wait is bounded: if the server has not finished by the deadline, the lines read so
        // far are returned and the caller's checks fail on them.
        while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> lock(mutex);
        return got;
    }
    std::vector<bool> results;
    pool *last = nullptr;
};

TEST_F(AeWire, RepliesToThePoolsRequests)
{
    const std::vector<std::string> got = exchange(
        {"{\"id\":7,\"method\":\"mining.ping\",\"params\":[]}",
         "{\"id\":\"x\",\"method\":\"mining.ping\",\"params\":[]}",
         "{\"id\":8,\"method\":\"client.get_algo\",\"params\":[]}",
         "{\"id\":9,\"method\":\"client.get_version\",\"params\":[]}",
         "{\"id\":10,\"method\":\"client.get_stats\",\"params\":[]}",
         "{\"id\":11,\"method\":\"client.show_message\",\"params\":[\"hello\"]}",
         "{\"id\":12,\"method\":\"mining.frobnicate\",\"params\":[]}"},
        true);
    // Fatal on a wrong count, because the checks below index up to the seventh reply.
    ASSERT_EQ(got.size(), 7u);
    // The two ping replies are compared as exact text. A request whose id is not a number, such as
    // "x", is answered under id 0.
    EXPECT_EQ(got[0], "{\"id\":7,\"result\":\"pong\",\"error\":null}");
    EXPECT_EQ(got[1], "{\"id\":0,\"result\":\"pong\",\"error\":null}");
    const char *expected[] = {
        R"({"id":8,"error":null,"result":"ae"})",
        R"({"id":9,"error":null,"result":"Kestrel/1.0.0"})",
        R"({"id":10,"error":{"code":1,"message":"disabled"}})",
        R"({"id":11,"error":null,"result":true})",
        R"({"id":12,"result":false,"error":{"code":38,"message":"unknown method"}})",
    };
    // Replies 0 and 1 were the pings, so expected[i] belongs to got[i + 2]. Comparing parsed JSON
    // leaves the order of the keys free.
    for (size_t i = 0; i < 5; i++) {
        json_ref want(json_loads(expected[i], 0, nullptr));
        json_ref have(json_loads(got[i + 2].c_str(), 0, nullptr));
        ASSERT_TRUE(have) << got[i + 2];
        EXPECT_TRUE(json_equal(want.get(), have.get())) << got[i + 2];
        // The JSON comparison ignores white space, so the compact form needs its own check on the
        // raw text.
        EXPECT_EQ(got[i + 2].find("\": "), std::string::npos) << "compact: " << got[i + 2];
        EXPECT_EQ(got[i + 2].find(", \""), std::string::npos) << "compact: " << got[i + 2];
    }
    // An unknown method also counts as handled here, since it had an id and the error reply could
    // be sent.
    EXPECT_EQ(results, std::vector<bool>(7, true));
}

TEST_F(AeWire, RequestsWithoutAnIdGetNoReply)
{
    const std::vector<std::string> got =
        exchange({"{\"method\":\"mining.ping\"}", "{\"id\":null,\"method\":\"client.show_message\","
                                                  "\"params\":[\"hi\"]}",
                  "{\"method\":\"mining.frobnicate\"}"},
                 false);
    EXPECT_TRUE(got.empty());
    // Without an id there is nothing to answer under, so the ping and the unknown method report
    // failure. The message needs no reply to take effect and still succeeds.
    EXPECT_EQ(results, (std::vector<bool>{false, true, false}));
}

struct reconnect_case {
    const char *name;
    std::string params;
    // Value given to the global opt_redirect for the case. It decides whether a valid request is
    // followed, not whether it is valid.
    bool redirect;
    bool valid;
    const char *url; // afterwards; null: unchanged
};

void PrintTo(const reconnect_case &c, std::ostream *os) { *os << c.name; }

class AeReconnect : public AeWire, public testing::WithParamInterface<reconnect_case>
{
};

TEST_P(AeReconnect, Outcome)
{
    const reconnect_case &c = GetParam();
    opt_redirect = c.redirect;
    opt_log_level = LOG_LEVEL_INFO;
    capture();
    exchange({"{\"id\":null,\"method\":\"client.reconnect\",\"params\":" + c.params + "}"}, false);
    const std::string log = captured();
    EXPECT_EQ(results[0], c.valid);
    // A followed request stores the new address and drops the connection, but the handler does not
    // connect again itself: the socket is still -1 after the exchange.
    if (c.url) {
        EXPECT_EQ(last->stratum_url, c.url);
        EXPECT_EQ(last->sock, -1) << "disconnected";
        EXPECT_THAT(log, HasSubstr(std::string("Server requested reconnection to ") + c.url));
    } else {
        // A refused or ignored request has to leave the running connection and its address alone.
        EXPECT_NE(last->sock, -1);
        EXPECT_THAT(last->stratum_url, Not(HasSubstr("pool.example")));
    }
    // With redirection off the request is still well formed, so the handler returns true and just
    // logs that it was ignored.
    if (c.valid && !c.redirect) {
        EXPECT_THAT(log, HasSubstr("Ignoring request to reconnect to stratum+tcp://pool.example:"));
    }
    if (!c.valid) {
        EXPECT_THAT(log, HasSubstr("Stratum reconnect: invalid parameters"));
    }
    // The option is global, so it is set back to true for the tests that run after this one in the
    // same process.
    opt_redirect = true;
}

// The port may come as text or as a number but has to be a whole port number: 0, 70000 and "33x"
// are refused. A host containing a colon or a slash is refused too, because it would put its own
// port or path into the address that gets built.
INSTANTIATE_TEST_SUITE_P(
    Ae, AeReconnect,
    testing::Values(
        reconnect_case{"PortText", R"(["pool.example","3334",0])", true, true,
                       "stratum+tcp://pool.example:3334"},
        reconnect_case{"PortNumber", R"(["pool.example",3335])", true, true,
                       "stratum+tcp://pool.example:3335"},
        reconnect_case{"NoRedirect", R"(["pool.example",3335])", false, true, nullptr},
        reconnect_case{"PortZero", R"(["pool.example",0])", true, false, nullptr},
        reconnect_case{"PortHuge", R"(["pool.example",70000])", true, false, nullptr},
        reconnect_case{"PortTextJunk", R"(["pool.example","33x"])", true, false, nullptr},
        reconnect_case{"HostEmpty", R"(["",3333])", true, false, nullptr},
        reconnect_case{"HostWithPath", R"(["evil:1/x",3333])", true, false, nullptr},
        reconnect_case{"OneParam", R"(["pool.example"])", true, false, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Extranonce ---------------------------------------------------------------------------

TEST_F(AeTest, SetExtranonceChecksItsParts)
{
    opt_log_level = LOG_LEVEL_INFO;
    // This first accepted update is the state that each refused one below must leave untouched.
    EXPECT_TRUE(method(R"({"method":"mining.set_extranonce","params":["0a0b",4]})"));
    EXPECT_EQ(p->xnonce1, (std::vector<uint8_t>{0x0A, 0x0B}));
    EXPECT_EQ(p->xnonce2_size, 4u);
    // Sizes 1 and 17 are numbers outside the accepted range, while 0 and the text "4" fail earlier
    // with another message. The first part must be text with an even number of hex digits. The
    // last entry has 45 bytes, one more than the 44 that remain after the hash and nbits.
    const std::pair<const char *, const char *> refused[] = {
        {R"(["0a0b",1])", "Failed to get valid n2size in parse_extranonce"},
        {R"(["0a0b",17])", "Failed to get valid n2size in parse_extranonce"},
        {R"(["0a0b",0])", "Failed to get extranonce2_size"},
        {R"(["0a0b","4"])", "Failed to get extranonce2_size"},
        {R"([5,4])", "Failed to get extranonce1"},
        {R"(["0a0",4])", "Failed to get extranonce1"},
        {R"(["zz",4])", "Failed to get extranonce1"},
        {"[\"" "0102030405060708091011121314151617181920212223242526272829303132333435363738394041424344"
         "45\",4]",
         "Extranonce1 of 45 bytes is longer than the 44 the job header holds"},
    };
    for (const auto &[params, message] : refused) {
        capture();
        EXPECT_FALSE(method(std::string("{\"method\":\"mining.set_extranonce\",\"params\":") +
                            params + "}"))
            << params;
        EXPECT_THAT(captured(), HasSubstr(message)) << params;
        EXPECT_EQ(p->xnonce1, (std::vector<uint8_t>{0x0A, 0x0B})) << "kept";
    }
    // 44 bytes fill the header to its end.
    EXPECT_TRUE(method("{\"method\":\"mining.set_extranonce\",\"params\":[\"" +
                       std::string(88, 'f') + "\",8]}"));
    // The extranonce reaches the job data only with the next notify. It starts at byte 36, so 44
    // bytes end at byte 79 and byte 80 must stay zero.
    ASSERT_TRUE(method(notify(q("1"), q(HASH), "1", q("00000000"))));
    EXPECT_EQ(p->job_template.data[79], 0xFF);
    EXPECT_EQ(p->job_template.data[80], 0x00);
}

// ---- Login --------------------------------------------------------------------------------

struct ae_login_case {
    const char *name;
    std::vector<std::string> replies; // to subscribe (1 or 2), then to authorize
    bool ok;
    const char *message;
    // Compared as exact text, so spacing and key order in the login requests matter, unlike in the
    // replies to most pool requests.
    std::vector<std::string> requests; // what the miner sends, in order
};

void PrintTo(const ae_login_case &c, std::ostream *os)
{
    *os << c.name;
}

class AeLogin : public AeTest, public testing::WithParamInterface<ae_login_case>
{
};

// The result holds the subscription with its session id, then the extranonce in hex, then the size
// of the second extranonce. The resume test further down expects sess-1 and the four bytes to end
// up in the pool.
const std::string SUBSCRIBED =
    R"({"id":1,"result":[["mining.notify","sess-1"],"0a0b0c0d",4],"error":null})";
const std::string AUTHORIZED = R"({"id":2,"result":true,"error":null})";
const std::string SUB_NEW = R"({"id": 1, "method": "mining.subscribe", "params": ["Kestrel/1.0.0"]})";
const std::string SUB_EMPTY = R"({"id": 1, "method": "mining.subscribe", "params": []})";
const std::string AUTH =
    R"({"id": 2, "method": "mining.authorize", "params": ["wallet.rig", "pw"]})";
const std::string XN_SUB = R"({"id": 3, "method": "mining.extranonce.subscribe", "params": []})";

TEST_P(AeLogin, Outcome)
{
    const ae_login_case &c = GetParam();
    // Filled on the server's thread and read by the test only after wait_served.
    std::vector<std::string> got;
    fake_pool server([&](fake_conn &conn) {
        size_t next = 0;
        while (auto l = conn.read_line()) {
            got.push_back(*l);
            // Replies are chosen by position, not by what was asked. Lines beyond the last reply
            // are still recorded, which catches a request that should not have been sent.
            if (next < c.replies.size())
                conn.send(c.replies[next++] + "\n");
        }
    });
    pool *r = ae_pool(server.url());
    ASSERT_TRUE(stratum_connect(r));
    opt_log_level = LOG_LEVEL_INFO;
    capture();
    EXPECT_EQ(stratum_login_ae(r), c.ok);
    const std::string log = captured();
    // Closing the connection ends the server's read loop, so this has to come before the wait for
    // the server to finish.
    stratum_disconnect(r);
    ASSERT_TRUE(server.wait_served(1));
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_EQ(got, c.requests);
}

// A subscribe error is retried once with empty parameters under the same id, and a second error
// ends the login. A bad extranonce size fails at once without a retry, and a refused authorization
// stops before the extranonce request. That request needs no answer: the second case gives none
// and still logs in. A false result under the text id "2" does not refuse the login.
INSTANTIATE_TEST_SUITE_P(
    Ae, AeLogin,
    testing::Values(
        ae_login_case{"Ok",
                      {SUBSCRIBED, AUTHORIZED, R"({"id":3,"result":true})"},
                      true,
                      "",
                      {SUB_NEW, AUTH, XN_SUB}},
        ae_login_case{"SubscribeErrorThenEmptyParams",
                      {R"({"id":1,"result":null,"error":[20,"no",null]})", SUBSCRIBED, AUTHORIZED},
                      true,
                      "",
                      {SUB_NEW, SUB_EMPTY, AUTH, XN_SUB}},
        ae_login_case{
            "SubscribeFailsTwice",
            {R"({"id":1,"error":[20,"no",null]})", R"({"id":1,"error":[20,"still no",null]})"},
            false,
            "JSON-RPC call failed: [",
            {SUB_NEW, SUB_EMPTY}},
        ae_login_case{"Xnonce2Size1",
                      {R"({"id":1,"result":[["mining.notify","s"],"0a0b",1],"error":null})"},
                      false,
                      "Failed to get valid n2size in parse_extranonce",
                      {SUB_NEW}},
        ae_login_case{"Xnonce2Size17",
                      {R"({"id":1,"result":[["mining.notify","s"],"0a0b",17],"error":null})"},
                      false,
                      "Failed to get valid n2size in parse_extranonce",
                      {SUB_NEW}},
        ae_login_case{"Refused",
                      {SUBSCRIBED, R"({"id":2,"result":false,"error":null})"},
                      false,
                      "Stratum authentication failed",
                      {SUB_NEW, AUTH}},
        ae_login_case{"StringIdLogsIn",
                      {SUBSCRIBED, R"({"id":"2","result":false})"},
                      true,
                      "",
                      {SUB_NEW, AUTH, XN_SUB}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(AeTest, LoginTakesJobsBeforeTheReplyAndResumesItsSession)
{
    std::vector<std::string> got;
    fake_pool server([&](fake_conn &conn) {
        got.push_back(conn.read_line().value_or(""));
        conn.send(SUBSCRIBED + "\n");
        got.push_back(conn.read_line().value_or(""));
        // The difficulty and a job arrive ahead of the authorization reply, all in one send. The
        // login has to handle both on the way and go on reading, or the job would be lost.
        conn.send(R"({"id":null,"method":"mining.set_difficulty","params":[2]})" "\n" +
                  notify(q("4"), q(HASH), "4", q("00000000")) + "\n" + AUTHORIZED + "\n");
        got.push_back(conn.read_line().value_or(""));
        // A notify comes where the reply to the extranonce request would be, and it must be taken
        // as a job as well.
        conn.send(notify(q("5"), q(HASH), "5", q("00000000")) + "\n");
        // Waits for the miner to hang up, so the server does not close the connection while the
        // login is still reading.
        conn.read_line();
    });
    pool *r = ae_pool(server.url());
    // A session id left from an earlier connection is sent as the second subscribe parameter, and
    // the one in the reply then replaces it.
    r->session_id = "old-session";
    ASSERT_TRUE(stratum_connect(r));
    EXPECT_TRUE(stratum_login_ae(r));
    stratum_disconnect(r);
    ASSERT_TRUE(server.wait_served(1));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], R"({"id": 1, "method": "mining.subscribe", "params": ["Kestrel/1.0.0", "old-session"]})");
    EXPECT_EQ(r->session_id, "sess-1");
    EXPECT_EQ(r->xnonce1, (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    // Share ids start at 5 after a login, clear of the ids 1 to 3 used by the login requests.
    EXPECT_EQ(r->submit_id, 5);
    EXPECT_EQ(r->job_template.job_id, "5") << "the notify after the extranonce request";
    // The difficulty of 2 was sent before job 4 and stays in force for job 5, which came without a
    // new one.
    EXPECT_EQ(r->job_template.difficulty, 2.0);
}

} // namespace
