// Tests of the beam pool dialect: jobs and difficulty, input length limits,
// cancel, share results and the exact solution line.
#include <cstring>

#include "pool/beam.h"
#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// Pastes `id`, `input` and `difficulty` into the line as raw JSON text, so the caller chooses
// their types: "\"4\"" gives a string id and "4" a number. String values must therefore arrive
// already wrapped by `quoted`.
std::string beam_job(const std::string &id, const std::string &input, const std::string &difficulty)
{
    return "{\"method\":\"job\",\"id\":" + id + ",\"input\":" + input +
           ",\"difficulty\":" + difficulty + ",\"height\":5,\"jsonrpc\":\"2.0\"}";
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// Starts with the digits 01 so that the first decoded byte differs from the rest: 64 digits decode
// to 0x01 followed by 31 bytes of 0xAA. Odd counts are allowed, which gives the refusal cases a
// string that cannot form whole bytes.
std::string input_hex(size_t digits, char fill = 'a')
{
    std::string s(digits, fill);
    if (digits >= 2) {
        s[0] = '0';
        s[1] = '1';
    }
    return s;
}

class BeamTest : public PoolTest
{
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        set_frontend_runtime_type(ALGO_BEAM);
        p = grin29_pool("stratum+tcp://localhost:1", "api-key-1", "x");
    }
    bool method(const std::string &line) { return stratum_handle_method_beam(p, line.c_str()); }
    // Reads bytes 4*i to 4*i+3 in host byte order. The copy through memcpy avoids an unaligned or
    // aliased read of the byte array.
    uint32_t target_word(int i)
    {
        uint32_t w;
        memcpy(&w, p->job_template.target.data() + 4 * i, 4);
        return w;
    }
    pool *p = nullptr;
};

TEST_F(BeamTest, JobFillsTheTemplate)
{
    // 16777216 is 0x01000000: the top byte gives order 1 and the low 24 bits are zero, so the
    // difficulty is 2^1 = 2.0. The packed value itself goes into word 0 of the target.
    ASSERT_TRUE(method(beam_job("\"17\"", quoted(input_hex(64)), "16777216")));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    const job_work &t = p->job_template;
    EXPECT_EQ(t.job_id, "17");
    EXPECT_EQ(t.data[0], 0x01);
    EXPECT_EQ(t.data[31], 0xAA);
    // 64 digits fill bytes 0 to 31, so this is the first byte past the input.
    EXPECT_EQ(t.data[32], 0x00);
    EXPECT_EQ(t.difficulty, 2.0);
    EXPECT_EQ(p->share_difficulty, 2.0);
    EXPECT_EQ(target_word(0), 0x01000000u);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(target_word(i), 0xFFFFFFFFu);
    EXPECT_EQ(t.pool_id, static_cast<uint64_t>(p->pool_no));
}

TEST_F(BeamTest, RealDifficultyCountsAsOne)
{
    // A JSON real is not read as a packed value, nor truncated to one: packed 1 would have left 1
    // in word 0, not 0.
    ASSERT_TRUE(method(beam_job("\"1\"", quoted(input_hex(64)), "1.5")));
    EXPECT_EQ(p->job_template.difficulty, 1.0);
    EXPECT_EQ(target_word(0), 0u);
}

TEST_F(BeamTest, LongestInputFitsAndLongerIsRefusedByItsLength)
{
    ASSERT_TRUE(method(beam_job("\"1\"", quoted(input_hex(512, 'c')), "0")));
    // 512 digits make 256 bytes, so index 255 holds the last one.
    EXPECT_EQ(p->job_template.data[255], 0xCC);
    const job_work before = p->job_template;
    capture();
    EXPECT_FALSE(method(beam_job("\"2\"", quoted(input_hex(514, 'd')), "0")));
    EXPECT_THAT(captured(), HasSubstr("Job input of 514 hex digits is longer than the 512"));
    EXPECT_EQ(p->job_template.job_id, "1");
    EXPECT_EQ(p->job_template.data, before.data);
    // The first job raised this flag and nothing here cleared it, so the refused job must have
    // lowered it.
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
}

struct beam_refusal {
    const char *name;
    std::string line;
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct.
void PrintTo(const beam_refusal &c, std::ostream *os) { *os << c.name; }

class BeamRefusal : public BeamTest, public testing::WithParamInterface<beam_refusal>
{
};

TEST_P(BeamRefusal, KeepsTheJobAndLowersNewJob)
{
    // The accepted job sets the state that the refused line must leave alone. It also raises the
    // new-job flag, so finding it down afterwards shows that the refusal lowered it.
    ASSERT_TRUE(method(beam_job("\"3\"", quoted(input_hex(64)), "0")));
    const job_work before = p->job_template;
    capture();
    EXPECT_FALSE(method(GetParam().line));
    // An empty message matches any output, so the CancelOtherJob row checks only the return value
    // and the state.
    EXPECT_THAT(captured(), HasSubstr(GetParam().message));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.job_id, "3");
    EXPECT_EQ(p->job_template.data, before.data);
    EXPECT_EQ(p->job_template.target, before.target);
    EXPECT_FALSE(p->job_template.job_cancel);
}

// Each row spoils one thing and keeps the rest valid. InputNotHex, for example, still has 64
// digits, so it passes the length checks that stop InputOdd with its 63 and fails only in the hex
// decoding.
INSTANTIATE_TEST_SUITE_P(
    Beam, BeamRefusal,
    testing::Values(
        beam_refusal{"IdMissing", "{\"method\":\"job\",\"input\":\"00\",\"difficulty\":0}",
                     "JSON invalid id"},
        beam_refusal{"IdNumber", beam_job("4", quoted(input_hex(64)), "0"), "JSON invalid id"},
        beam_refusal{"InputMissing", "{\"method\":\"job\",\"id\":\"4\",\"difficulty\":0}",
                     "JSON invalid input"},
        beam_refusal{"InputNumber", beam_job("\"4\"", "12", "0"), "JSON invalid input"},
        beam_refusal{"InputOdd", beam_job("\"4\"", quoted(input_hex(63)), "0"), "Invalid job input"},
        beam_refusal{"InputNotHex", beam_job("\"4\"", quoted(input_hex(62) + "zz"), "0"),
                     "Job input hex2bin error"},
        beam_refusal{"NoDifficulty", "{\"method\":\"job\",\"id\":\"4\",\"input\":\"00\"}",
                     "JSON invalid difficulty"},
        beam_refusal{"CancelOtherJob", "{\"method\":\"cancel\",\"id\":\"99\"}", ""},
        beam_refusal{"CancelNoId", "{\"method\":\"cancel\",\"id\":5}", "JSON invalid id"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(BeamTest, CancelOfTheCurrentJobHoldsUntilTheNextJob)
{
    ASSERT_TRUE(method(beam_job("\"3\"", quoted(input_hex(64)), "0")));
    // Cleared by hand so that the flag seen after the cancel can only come from the cancel, not
    // from the job before it.
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    EXPECT_TRUE(method("{\"method\":\"cancel\",\"id\":\"3\",\"jsonrpc\":\"2.0\"}"));
    EXPECT_TRUE(p->job_template.job_cancel);
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB)) << "the generator is woken";
    ASSERT_TRUE(method(beam_job("\"4\"", quoted(input_hex(64)), "0")));
    EXPECT_FALSE(p->job_template.job_cancel);
}

TEST_F(BeamTest, OtherMethodsLowerNewJobAndGoOn)
{
    pool_tset(p, POOL_FLAG_NEW_JOB);
    opt_debug = true;
    capture();
    EXPECT_FALSE(method("{\"method\":\"keepalive\",\"id\":1}"));
    EXPECT_THAT(captured(), HasSubstr("unknown stratum method keepalive!"));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    // Raised again because the unknown method has just lowered it; a line with no method at all
    // must leave it up.
    pool_tset(p, POOL_FLAG_NEW_JOB);
    EXPECT_FALSE(method("{\"id\":\"1\",\"result\":true}"));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB)) << "no method: untouched";
}

TEST_F(BeamTest, JobWithoutJsonRpc2IsRefused)
{
    // The same kind of line is accepted elsewhere with the fixture's setting, so the refusal comes
    // from this switch alone.
    p->rpc2 = false;
    capture();
    EXPECT_FALSE(method(beam_job("\"3\"", quoted(input_hex(64)), "0")));
    EXPECT_THAT(captured(), HasSubstr("Tried to decode job without JSON-RPC 2.0"));
}

struct login_reply_case {
    const char *name;
    std::string line;
    // The expected return value; `message` is a part of the expected output, and an empty one
    // matches anything.
    bool ok;
    const char *message;
};

void PrintTo(const login_reply_case &c, std::ostream *os) { *os << c.name; }

class BeamLoginReply : public BeamTest, public testing::WithParamInterface<login_reply_case>
{
};

TEST_P(BeamLoginReply, Outcome)
{
    capture();
    EXPECT_EQ(stratum_login_reply_beam(p, GetParam().line.c_str()), GetParam().ok);
    EXPECT_THAT(captured(), HasSubstr(GetParam().message));
}

// JobFirst covers a pool that sends a job in place of a login answer, which counts as a successful
// login. NullError shows that a null error is still reported, as the word null.
INSTANTIATE_TEST_SUITE_P(
    Beam, BeamLoginReply,
    testing::Values(
        login_reply_case{"True", "{\"id\":\"login\",\"jsonrpc\":\"2.0\",\"result\":true}", true, ""},
        login_reply_case{"JobFirst", beam_job("\"1\"", quoted(input_hex(64)), "0"), true, ""},
        login_reply_case{"Refused", "{\"id\":\"login\",\"result\":false,\"error\":\"bad key\"}",
                         false, "rpc2_login_decode_beam: fail, error: bad key"},
        login_reply_case{"NullError", "{\"result\":false,\"error\":null}", false,
                         "rpc2_login_decode_beam: fail, error: null"},
        login_reply_case{"NoResult", "{\"id\":\"login\"}", false, "JSON invalid result"},
        login_reply_case{"NotJson", "<html>", false, "JSON decode failed(1): "}),
    [](const auto &info) { return std::string(info.param.name); });

// The return value says whether the line was taken as a share answer, not whether the share was
// good: a false result returns true and adds to `rejected`. A null id or a missing result returns
// false and moves neither counter, so both end at 1.
TEST_F(BeamTest, ShareResults)
{
    EXPECT_TRUE(stratum_handle_response_beam("{\"id\":\"3\",\"result\":true,\"error\":null}", p));
    EXPECT_TRUE(stratum_handle_response_beam("{\"id\":\"3\",\"result\":false,\"error\":\"low\"}", p));
    EXPECT_FALSE(stratum_handle_response_beam("{\"id\":null,\"result\":true}", p));
    EXPECT_FALSE(stratum_handle_response_beam("{\"id\":\"3\"}", p));
    EXPECT_EQ(p->accepted, 1u);
    EXPECT_EQ(p->rejected, 1u);
}

TEST_F(BeamTest, SolutionLineIsExactAndStaleAnswersStay)
{
    ASSERT_TRUE(method(beam_job("\"42\"", quoted(input_hex(64)), "0")));
    // The handler fills in this copy of the template, and the line is then built from it, so the
    // pop has to come before the prepare call.
    job_work work = p->job_template;
    ans_beam a{};
    // The answer carries its job id as a number, while the template holds the text "42". An id of
    // 41 does not match, and the handler returns 1 instead of 0.
    a.job_id = 41;
    EXPECT_EQ(nonce_pop_handler_beam(p, &work, &a), 1) << "an older job";
    a.job_id = 42;
    a.nonce = 0x0123456789ABCDEFull;
    // Every byte holds its own index, so a shifted, swapped or missing byte would show in the
    // output.
    for (size_t i = 0; i < a.solution.size(); i++)
        a.solution[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(nonce_pop_handler_beam(p, &work, &a), 0);
    EXPECT_EQ(work.solution_len, 104u);
    char buffer[SUBMIT_LINE_MAX];
    stratum_prepare_upstream_work_beam(&work, p, buffer);
    std::string output;
    for (int i = 0; i < 104; i++)
        output += format_text("%02x", i);
    // The nonce is written lowest byte first, so 0x0123456789ABCDEF becomes efcdab8967452301. The
    // whole string is compared, so member order and spacing count, and the line carries no line
    // feed.
    EXPECT_EQ(std::string(buffer), "{\"method\":\"solution\",\"id\":\"42\",\"nonce\":\"efcdab8967452301\","
                                   "\"output\":\"" + output + "\",\"jsonrpc\":\"2.0\"}");
}

} // namespace
