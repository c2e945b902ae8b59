// Tests of the grin29 pool dialect: job templates and pushes, job ids, header
// lengths, missing difficulty, and lines that are not jobs.
#include <cstring>

#include "pool/difficulty.h"
#include "pool/protocol_util.h"
#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// Drives the grin29 calls with hand-written JSON lines and reads the outcome from the pool record
// they change. A job line goes through the method handler into job_template, and its header is
// also kept in stored_blob for later lines. An answer is matched by job id against a copy of that
// template, and the filled copy becomes the submit line. The job and share tests call the
// functions directly on an unconnected pool. The login tests exchange lines with a scripted server
// instead, except the one that wants no connection.
class Grin29Test : public PoolTest
{
  protected:
    void SetUp() override
    {
        PoolTest::SetUp();
        // The tests on this fixture never connect this pool: they pass lines straight to the
        // handlers, so the address is only a placeholder the record needs.
        p = grin29_pool("stratum+tcp://127.0.0.1:1");
    }
    // True means the line was decoded as a job. False covers two cases, a job that was refused and
    // a line that is no job, so tests tell them apart by the log or the NEW_JOB flag.
    bool method(const std::string &line) { return stratum_handle_method_grin29(p, line.c_str()); }
    // Copies 32-bit word i out of the byte array; memcpy avoids an unaligned read. The value comes
    // out in host byte order, and word 7 starts at byte 28.
    uint32_t target_word(int i)
    {
        uint32_t w;
        memcpy(&w, p->job_template.target.data() + 4 * i, 4);
        return w;
    }
    pool *p = nullptr;
};

// ---- Job decode ------------------------------------------------------------------

TEST_F(Grin29Test, JobTemplateReplyDecodes)
{
    // 476 digits make a header of 238 bytes: 0x01 first, then 0xAA up to index 237. Index 238 lies
    // past the header and must still be zero.
    const std::string hex = pre_pow_hex(476);
    std::string line = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"getjobtemplate\",\"result\":"
                       "{\"difficulty\":4,\"height\":1000,\"job_id\":5,\"pre_pow\":\"" +
                       hex + "\"}}";
    EXPECT_TRUE(method(line));
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    const job_work &t = p->job_template;
    EXPECT_EQ(t.job_id, "5");
    EXPECT_EQ(t.height, 1000u);
    EXPECT_EQ(t.edge_bits, 29u);
    EXPECT_EQ(t.difficulty, 4.0);
    EXPECT_EQ(p->share_difficulty, 4.0);
    // The target sits in the top word: 0x3FFFC000 is 0xFFFF0000 divided by the difficulty of 4.
    // The seven lower words are zero.
    EXPECT_EQ(target_word(7), 0x3FFFC000u);
    EXPECT_EQ(target_word(6), 0u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(target_word(i), 0u);
    EXPECT_EQ(t.data[0], 0x01);
    EXPECT_EQ(t.data[1], 0xAA);
    EXPECT_EQ(t.data[237], 0xAA);
    EXPECT_EQ(t.data[238], 0x00);
    // The header is held a second time outside the template, because a later job with an empty
    // pre_pow is built on it.
    EXPECT_EQ(p->stored_blob.size(), 238u);
    EXPECT_EQ(p->stored_job_id, "5");
}

// The json text is pasted into the line as it stands, so a string id has to bring its own quotes.
struct job_id_case {
    const char *json;
    const char *text;
};

// googletest finds this overload by the type's namespace and uses it to name the case in its
// output, instead of dumping the raw bytes of the struct.
void PrintTo(const job_id_case &c, std::ostream *os)
{
    *os << c.json;
}

class Grin29JobId : public Grin29Test, public testing::WithParamInterface<job_id_case>
{
};

// Ids are cut to 32 bits and read as signed: 2147483648 is 2^31 and wraps to -2147483648, while
// 4294967301 is 2^32 + 5 and gives 5. An id of another JSON type still lets the job decode, so a
// true result does not promise a usable id.
TEST_P(Grin29JobId, TextIsTheSigned32BitValue)
{
    std::string line = "{\"method\":\"job\",\"params\":{\"difficulty\":1,\"height\":1,\"job_id\":" +
                       std::string(GetParam().json) + ",\"pre_pow\":\"" + pre_pow_hex(80) + "\"}}";
    EXPECT_TRUE(method(line));
    EXPECT_EQ(p->job_template.job_id, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Grin29, Grin29JobId,
    testing::Values(job_id_case{"0", "0"}, job_id_case{"7", "7"}, job_id_case{"-1", "-1"},
                    job_id_case{"2147483648", "-2147483648"}, job_id_case{"4294967301", "5"},
                    // Not a number: the job has no id and is never pushed.
                    job_id_case{"\"5\"", ""}, job_id_case{"null", ""}, job_id_case{"1.5", ""}));

// The message is the log text of the one check that should refuse the line, so a case that fails
// at a different check does not pass by accident.
struct grin29_refusal_case {
    std::string line;
    const char *message;
};

void PrintTo(const grin29_refusal_case &c, std::ostream *os)
{
    *os << c.message;
}

class Grin29Refusal : public Grin29Test, public testing::WithParamInterface<grin29_refusal_case>
{
};

// The good job raises NEW_JOB and fills the template, so there is something to lose. The refused
// line must then lower the flag yet leave the id, height, header, target and share difficulty of
// job 3 in place.
TEST_P(Grin29Refusal, KeepsTheJobAndLowersNewJob)
{
    // A good job first.
    ASSERT_TRUE(method(job_line(3, 10, 2, pre_pow_hex(80))));
    // This is a copy by value; a reference would follow the template and hide a change.
    job_work before = p->job_template;
    double diff_before = p->share_difficulty;

    capture();
    EXPECT_FALSE(method(GetParam().line));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr(GetParam().message));
    // The decoder's name is logged besides the specific reason. It shows that the line got as far
    // as the decoder, unlike a line stopped by the JSON-RPC 2.0 check.
    EXPECT_THAT(log, HasSubstr("rpc2_job_decode"));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.job_id, before.job_id);
    EXPECT_EQ(p->job_template.height, before.height);
    EXPECT_EQ(p->job_template.data, before.data);
    EXPECT_EQ(p->job_template.target, before.target);
    EXPECT_EQ(p->share_difficulty, diff_before);
    EXPECT_EQ(p->stored_job_id, "3");
}

// The members go between the braces unchanged, so the caller supplies valid JSON with its own
// quotes and commas.
std::string job_with(const std::string &members)
{
    return "{\"method\":\"job\",\"params\":{" + members + "}}";
}

// A job whose every member is valid but the pre_pow text.
std::string job_with_pre_pow(const std::string &hex)
{
    return job_with("\"job_id\":1,\"height\":1,\"difficulty\":1,\"pre_pow\":\"" + hex + "\"");
}

// A job whose every member is valid but the difficulty (JSON text).
std::string job_with_difficulty(const std::string &json)
{
    return job_with("\"job_id\":1,\"height\":1,\"difficulty\":" + json + ",\"pre_pow\":\"" +
                    pre_pow_hex(80) + "\"");
}

// Params that are an array or null fail at the first look-up and so report the job id. The length
// cases sit around the accepted 80 to 512 digits: 78 and 514 are the nearest even lengths outside.
// The case of 78 digits plus "zz" has 80 in total, so it passes the length check and fails only
// when its last byte is converted.
INSTANTIATE_TEST_SUITE_P(
    Grin29, Grin29Refusal,
    testing::Values(
        grin29_refusal_case{
            job_with("\"height\":1,\"difficulty\":1,\"pre_pow\":\"" + pre_pow_hex(80) + "\""),
            "JSON invalid job id"},
        grin29_refusal_case{"{\"method\":\"job\",\"params\":[1,2]}", "JSON invalid job id"},
        grin29_refusal_case{"{\"method\":\"job\",\"params\":null}", "JSON invalid job id"},
        grin29_refusal_case{
            job_with("\"job_id\":1,\"difficulty\":1,\"pre_pow\":\"" + pre_pow_hex(80) + "\""),
            "JSON invalid height"},
        grin29_refusal_case{job_with("\"job_id\":1,\"height\":1,\"difficulty\":1"),
                            "JSON invalid blob"},
        grin29_refusal_case{job_with("\"job_id\":1,\"height\":1,\"difficulty\":1,\"pre_pow\":5"),
                            "JSON invalid blob"},
        grin29_refusal_case{job_with_pre_pow(pre_pow_hex(78)), "JSON invalid blob length"},
        grin29_refusal_case{job_with_pre_pow(pre_pow_hex(79)), "JSON invalid blob length"},
        grin29_refusal_case{job_with_pre_pow(pre_pow_hex(514)), "JSON invalid blob length"},
        grin29_refusal_case{job_with_pre_pow(pre_pow_hex(2)), "JSON invalid blob length"},
        grin29_refusal_case{job_with_pre_pow(pre_pow_hex(78) + "zz"), "hex2bin failed on 'zz'"},
        // Difficulties that would make an all-ones or an all-zero target; a
        // real or a text reads as 0.
        grin29_refusal_case{job_with_difficulty("0"), "JSON invalid difficulty"},
        grin29_refusal_case{job_with_difficulty("-1"), "JSON invalid difficulty"},
        grin29_refusal_case{job_with_difficulty("1.5"), "JSON invalid difficulty"},
        grin29_refusal_case{job_with_difficulty("\"8\""), "JSON invalid difficulty"}));

TEST_F(Grin29Test, AcceptedHeaderLengths)
{
    // These are the two ends of the accepted range, headers of 40 and 256 bytes. The longer one
    // comes last so that its bytes are in the template for the check below.
    for (size_t digits : {80u, 512u}) {
        EXPECT_TRUE(method(job_line(1, 1, 1, pre_pow_hex(digits)))) << digits;
        EXPECT_EQ(p->stored_blob.size(), digits / 2);
    }
    // A longer header leaves its tail behind a shorter one.
    EXPECT_TRUE(method(job_line(2, 1, 1, pre_pow_hex(80, 'b'))));
    // The 40-byte header covers indexes 0 to 39 only, so index 40 still holds 0xAA from the
    // 256-byte header. Bytes past the stored length do not belong to the current job.
    EXPECT_EQ(p->job_template.data[39], 0xBB);
    EXPECT_EQ(p->job_template.data[40], 0xAA);
}

// An empty pre_pow takes only the height from the new line. Here 100 becomes 101, while the line's
// id 9 and difficulty 32 are ignored in favour of the earlier 8 and 16.
TEST_F(Grin29Test, EmptyPrePowReusesTheLastJob)
{
    ASSERT_TRUE(method(job_line(8, 100, 16, pre_pow_hex(80))));
    job_work first = p->job_template;
    EXPECT_TRUE(method(job_line(9, 101, 32, "")));
    EXPECT_EQ(p->job_template.job_id, "8");
    EXPECT_EQ(p->job_template.difficulty, 16.0);
    EXPECT_EQ(p->job_template.height, 101u);
    EXPECT_EQ(p->job_template.data, first.data);
}

// With no stored header there is nothing to build on, so the line is refused and its id 1 must not
// reach the template.
TEST_F(Grin29Test, EmptyPrePowBeforeAnyJobIsRefused)
{
    capture();
    EXPECT_FALSE(method(job_line(1, 1, 1, "")));
    EXPECT_THAT(captured(), HasSubstr("Work requested before it was received"));
    EXPECT_TRUE(p->job_template.job_id.empty());
}

// The header is stored before the difficulty is checked. After the refusal the template still
// describes job 4, but the stored header is already the one of job 5.
TEST_F(Grin29Test, JobWithoutDifficultyKeepsTheOldJobButItsHeaderStays)
{
    ASSERT_TRUE(method(job_line(4, 50, 8, pre_pow_hex(80))));
    job_work before = p->job_template;
    capture();
    EXPECT_FALSE(method(
        job_with("\"job_id\":5,\"height\":51,\"pre_pow\":\"" + pre_pow_hex(80, 'c') + "\"")));
    EXPECT_THAT(captured(), HasSubstr("JSON invalid difficulty"));
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    EXPECT_EQ(p->job_template.data, before.data);
    EXPECT_EQ(p->job_template.job_id, "4");

    // The next empty pre_pow builds on the new header, the old id and difficulty.
    EXPECT_TRUE(method(job_line(6, 52, 99, "")));
    // Id 6 and difficulty 99 of the new line are ignored and only its height 52 is used. The 0xCC
    // byte proves that the header came from the refused job 5.
    EXPECT_EQ(p->job_template.job_id, "4");
    EXPECT_EQ(p->job_template.difficulty, 8.0);
    EXPECT_EQ(p->job_template.height, 52u);
    EXPECT_EQ(p->job_template.data[1], 0xCC);
}

// Job 5 is refused but leaves its header behind, so the empty pre_pow after it succeeds. No job
// was accepted earlier that could supply an id, and the line's own id 6 is not used, so the id
// stays empty.
TEST_F(Grin29Test, FirstJobWithoutDifficultyLeavesNoJobId)
{
    EXPECT_FALSE(
        method(job_with("\"job_id\":5,\"height\":1,\"pre_pow\":\"" + pre_pow_hex(80) + "\"")));
    EXPECT_TRUE(method(job_line(6, 2, 1, "")));
    EXPECT_TRUE(p->job_template.job_id.empty()) << "never pushed";
}

// Only a missing height refuses a job. A height of the wrong type is accepted as 0, and the rest
// of the line takes effect as usual.
TEST_F(Grin29Test, ANonIntegerHeightReadsAsZero)
{
    EXPECT_TRUE(method(job_with("\"job_id\":1,\"height\":\"tall\",\"difficulty\":4,\"pre_pow\":\"" +
                                pre_pow_hex(80) + "\"")));
    EXPECT_EQ(p->job_template.height, 0u);
    EXPECT_EQ(p->share_difficulty, 4.0);
}

// 4294967297 is 2^32 + 1, so cutting it to 32 bits leaves 1.
TEST_F(Grin29Test, HeightKeepsTheLow32Bits)
{
    EXPECT_TRUE(
        method(job_with("\"job_id\":1,\"height\":4294967297,\"difficulty\":1,\"pre_pow\":\"" +
                        pre_pow_hex(80) + "\"")));
    EXPECT_EQ(p->job_template.height, 1u);
}

TEST_F(Grin29Test, JobWithoutJsonRpc2IsRefused)
{
    // This flag is tested before the decoder runs. The line itself is valid, so the flag alone
    // causes the refusal, and the decoder's own failure text must not appear.
    p->rpc2 = false;
    capture();
    EXPECT_FALSE(method(job_line(1, 1, 1, pre_pow_hex(80))));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Tried to decode job without JSON-RPC 2.0"));
    EXPECT_THAT(log, Not(HasSubstr("rpc2_job_decode")));
}

// A refused job lowers NEW_JOB, but a line that is no job must not touch it, or a share reply
// could hide a job still waiting to be pushed. The flag is raised before each line so that any
// lowering shows.
TEST_F(Grin29Test, LinesThatAreNotJobsGoToTheResponseHandler)
{
    capture();
    EXPECT_FALSE(method("{\"method\":\"job\",\"params\":"));
    EXPECT_THAT(captured(), HasSubstr("JSON decode failed(1): "));
    for (const char *line : {"[1,2,3]", "{\"id\":1}", "{\"method\":7}", LOGIN_OK,
                             "{\"method\":\"submit\",\"result\":\"ok\"}"}) {
        pool_tset(p, POOL_FLAG_NEW_JOB);
        EXPECT_FALSE(method(line)) << line;
        EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB)) << "left alone: " << line;
    }
    EXPECT_TRUE(method("{\"method\":\"JOB\",\"params\":{\"difficulty\":1,\"height\":1,\"job_id\":1,"
                       "\"pre_pow\":\"" +
                       pre_pow_hex(80) + "\"}}"))
        << "method names compare without case";
}

// ---- Share results ------------------------------------------------------------------

struct response_case {
    const char *line;
    int counted; // result of the handler
    uint64_t accepted;
    uint64_t rejected;
    const char *reason; // logged "reject reason: %s", or null
};

void PrintTo(const response_case &c, std::ostream *os)
{
    *os << c.line;
}

class Grin29Response : public Grin29Test, public testing::WithParamInterface<response_case>
{
};

// Each accepted share adds the current share difficulty, so one accepted share gives 3.0 here and
// a rejected one adds nothing.
TEST_P(Grin29Response, CountsShareResults)
{
    const response_case &c = GetParam();
    p->share_difficulty = 3;
    capture();
    EXPECT_EQ(stratum_handle_response_grin29(c.line, p), c.counted);
    std::string out = captured();
    EXPECT_THAT(out, HasSubstr("handle response\n"));
    EXPECT_EQ(p->accepted, c.accepted);
    EXPECT_EQ(p->rejected, c.rejected);
    EXPECT_EQ(p->diff_accepted, 3.0 * static_cast<double>(c.accepted));
    if (c.reason) {
        EXPECT_THAT(out, HasSubstr(std::string("reject reason: ") + c.reason));
    }
}

// A share is accepted only with a result of true and an error member present as null; leaving the
// error out makes it rejected. The reason is the error's text, or "NULL" where the error is not a
// string. A line without a usable id, or with neither result nor error, returns 0 and changes no
// counter.
INSTANTIATE_TEST_SUITE_P(
    Grin29, Grin29Response,
    testing::Values(
        response_case{"{\"id\":\"0\",\"result\":true,\"error\":null}", 1, 1, 0, nullptr},
        response_case{"{\"id\":\"0\",\"result\":\"ok\",\"error\":null}", 1, 0, 1, "NULL"},
        response_case{"{\"id\":\"0\",\"result\":true}", 1, 0, 1, "NULL"},
        response_case{"{\"id\":5,\"result\":null,\"error\":\"low difficulty\"}", 1, 0, 1,
                      "low difficulty"},
        response_case{"{\"id\":\"0\",\"error\":{\"code\":-32000}}", 1, 0, 1, "NULL"},
        response_case{"{\"result\":true,\"error\":null}", 0, 0, 0, nullptr},
        response_case{"{\"id\":null,\"result\":true,\"error\":null}", 0, 0, 0, nullptr},
        response_case{"{\"id\":\"0\"}", 0, 0, 0, nullptr},
        response_case{"[true]", 0, 0, 0, nullptr}, response_case{"not json", 0, 0, 0, nullptr}));

TEST_F(Grin29Test, MalformedResponseIsLoggedAtInfo)
{
    // Sets the level at which the parse failure has to show. The result is still 0, so a broken
    // line counts as neither an accepted nor a rejected share.
    opt_log_level = LOG_LEVEL_INFO;
    capture();
    EXPECT_EQ(stratum_handle_response_grin29("{oops", p), 0);
    EXPECT_THAT(captured(), HasSubstr("JSON decode failed(1): "));
}

// The result has no height, so the method handler returns false. Passed on as a response, the same
// line has an id and a result that is not true, and is therefore counted as a rejected share.
TEST_F(Grin29Test, JobReplyThatFailsToDecodeCountsAsARejectedShare)
{
    const char *line = "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"getjobtemplate\",\"result\":"
                       "{\"job_id\":1}}";
    capture();
    EXPECT_FALSE(method(line));
    EXPECT_EQ(stratum_handle_response_grin29(line, p), 1);
    captured();
    EXPECT_EQ(p->rejected, 1u);
}

// ---- Solutions ---------------------------------------------------------------------

ans_grin29 grin29_answer(int64_t job_id, uint64_t nonce)
{
    ans_grin29 a{};
    a.pool_id = 0;
    a.job_id = job_id;
    a.nonce = nonce;
    for (int i = 0; i < 42; i++) {
        // Edges run 0, 1000, 2000 and so on up to 40000. The last one is -1, which shows whether
        // edges are printed as signed numbers: unsigned it would read 4294967295.
        int32_t edge = i == 41 ? -1 : i * 1000;
        memcpy(a.solution.data() + 4 * i, &edge, 4);
    }
    return a;
}

// The handler returns 1 for a stale answer and 0 for a match. The copy may be filled only on a
// match, so the solution is still empty after answer 11 meets job 12.
TEST_F(Grin29Test, AnswerForAnotherJobIsStale)
{
    ASSERT_TRUE(method(job_line(12, 1, 1, pre_pow_hex(80))));
    job_work copy = p->job_template;
    ans_grin29 a = grin29_answer(11, 1);
    EXPECT_EQ(nonce_pop_handler_grin29(p, &copy, &a), 1);
    EXPECT_TRUE(copy.solution.empty());

    ans_grin29 b = grin29_answer(12, 0x1122334455667788ull);
    EXPECT_EQ(nonce_pop_handler_grin29(p, &copy, &b), 0);
    EXPECT_EQ(copy.nonce, 0x1122334455667788ull);
    // The 42 edges of 4 bytes make 168, and this length leaves out the nonce. The buffer holds the
    // 8 nonce bytes in front of them, 176 in all, so the edges start at offset 8.
    EXPECT_EQ(copy.solution_len, 168u);
    ASSERT_EQ(copy.solution.size(), 176u);
    EXPECT_EQ(memcmp(copy.solution.data(), &b.nonce, 8), 0);
    EXPECT_EQ(memcmp(copy.solution.data() + 8, b.solution.data(), 168), 0);

    // A copy of the record owns its own solution.
    job_work second = copy;
    // Flips the first edge byte in one record; if both shared a buffer, the other would change
    // with it.
    copy.solution[8] ^= 0xFF;
    EXPECT_NE(second.solution[8], copy.solution[8]);
}

// The template's id is empty before the first job. It must not be read as the number 0, or an
// answer for job 0 would match a pool that holds no job.
TEST_F(Grin29Test, AnswerWithNoJobHeldIsStale)
{
    job_work copy = p->job_template;
    ans_grin29 a = grin29_answer(0, 1);
    EXPECT_EQ(nonce_pop_handler_grin29(p, &copy, &a), 1);
}

TEST_F(Grin29Test, SubmitLineIsExact)
{
    ASSERT_TRUE(method(job_line(0, 1000, 1, pre_pow_hex(80))));
    p->login_id = "abc";
    job_work work = p->job_template;
    // The largest 64-bit nonce shows that it is printed unsigned and in full. Job id 0 is a valid
    // id here, unlike an empty one.
    ans_grin29 a = grin29_answer(0, 18446744073709551615ull);
    ASSERT_EQ(nonce_pop_handler_grin29(p, &work, &a), 0);
    char buffer[SUBMIT_LINE_MAX];
    stratum_prepare_upstream_work_grin29(&work, p, buffer);

    std::string pow;
    for (int i = 0; i < 42; i++)
        pow += (i ? "," : "") + std::to_string(i == 41 ? -1 : i * 1000);
    EXPECT_EQ(
        std::string(buffer),
        "{\"id\":\"abc\",\"jsonrpc\":\"2.0\",\"method\":\"submit\",\"params\":{\"edge_bits\":29,"
        "\"height\": 1000,\"job_id\":0,\"nonce\":18446744073709551615,\"pow\":[" +
            pow + "]}}\r\n");
}

TEST_F(Grin29Test, SubmitEscapesTheLoginId)
{
    // The id arrives with JSON escapes, which parsing turns into a real quote and a real line
    // feed. Written back unescaped, the quote would end the string early and the line feed would
    // split the message in two.
    ASSERT_TRUE(method(job_line(1, 1, 1, pre_pow_hex(80))));
    ASSERT_TRUE(rpc2_login_decode(
        json_ref(json_loads("{\"id\":\"a\\\"b\\nc\",\"result\":\"ok\"}", 0, nullptr)).get(), p));
    job_work work = p->job_template;
    ans_grin29 a = grin29_answer(1, 1);
    ASSERT_EQ(nonce_pop_handler_grin29(p, &work, &a), 0);
    char buffer[SUBMIT_LINE_MAX];
    stratum_prepare_upstream_work_grin29(&work, p, buffer);
    std::string line(buffer);
    EXPECT_THAT(line, testing::StartsWith("{\"id\":\"a\\\"b\\nc\","));
    // The only raw line feed may be the one that ends the line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    json_ref parsed(json_loads(line.c_str(), 0, nullptr));
    EXPECT_TRUE(parsed) << "still JSON";
}

TEST_F(Grin29Test, LoginIdIsCutTo63Characters)
{
    // A long id is shortened, not refused: 100 characters go in, the first 63 are kept, and the
    // decode still succeeds.
    std::string id(100, 'i');
    json_ref reply(json_pack("{s:s,s:s}", "id", id.c_str(), "result", "ok"));
    EXPECT_TRUE(rpc2_login_decode(reply.get(), p));
    EXPECT_EQ(p->login_id, std::string(63, 'i'));
}

// ---- Work for the chips ------------------------------------------------------------------

TEST_F(Grin29Test, CheckJobComparesJobIds)
{
    job_work work;
    // Two empty ids are equal as text, yet the result is 2, the same as for differing ids. Only a
    // job that is held and matches the pool's gives 0, so work without a job never looks current.
    EXPECT_EQ(check_job_grin29(&work, p), 2) << "neither has a job";
    ASSERT_TRUE(method(job_line(1, 1, 1, pre_pow_hex(80))));
    EXPECT_EQ(check_job_grin29(&work, p), 2);
    work = p->job_template;
    EXPECT_EQ(check_job_grin29(&work, p), 0);
    ASSERT_TRUE(method(job_line(2, 1, 1, pre_pow_hex(80))));
    EXPECT_EQ(check_job_grin29(&work, p), 2);
}

TEST_F(Grin29Test, PushBuildsTheWorkAndCountsTheSequence)
{
    // The fixture's pool was made first and has number 0, so this one is number 1. Using it shows
    // that the pushed work carries the number of its own pool and not a constant 0.
    pool *second = grin29_pool("stratum+tcp://127.0.0.1:2");
    ASSERT_TRUE(
        stratum_handle_method_grin29(second, job_line(-7, 99, 4, pre_pow_hex(476)).c_str()));
    job_work work = second->job_template;
    backend_double &chain = backend_double::instance();

    capture();
    // The last argument says whether the job is new: true, false, true gives the start nonces 0,
    // 1, 0. Each push follows a pre_push on the same work record.
    pre_push_work_grin29(&work, second, true);
    push_work_grin29(&chain.rt, &work);
    pre_push_work_grin29(&work, second, false);
    push_work_grin29(&chain.rt, &work);
    pre_push_work_grin29(&work, second, true);
    push_work_grin29(&chain.rt, &work);
    std::string out = captured();
    // The dump begins with the top word of the target, which for difficulty 4 is the 3fffc000 seen
    // in the decode test.
    EXPECT_THAT(
        out, HasSubstr(
                 "dump_target_diff, Targetdiff: 4.000000, Target(is useless): 3fffc000 00000000 "));

    std::vector<work_grin29> works = chain.pushed_works();
    ASSERT_EQ(works.size(), 3u);
    EXPECT_EQ(works[0].pool_id, 1u);
    EXPECT_EQ(works[0].job_id, -7);
    EXPECT_EQ(works[0].header[0], 0x01);
    EXPECT_EQ(works[0].header[237], 0xAA);
    EXPECT_EQ(works[0].start_nonce, 0u);
    EXPECT_EQ(works[1].start_nonce, 1u);
    EXPECT_EQ(works[2].start_nonce, 0u) << "a new job starts the sequence again";
}

// ---- Login ------------------------------------------------------------------------

class Grin29Login : public PoolTest
{
};

TEST_F(Grin29Login, RequestsAndReplyWithJobsBeforeIt)
{
    std::vector<std::string> got;
    // The server reads two lines before it sends anything, so the login must send both requests
    // without waiting for a reply to the first. The job then goes out ahead of the reply, and the
    // closing read keeps the connection open meanwhile.
    fake_pool server([&](fake_conn &c) {
        for (int i = 0; i < 2; i++)
            if (auto l = c.read_line())
                got.push_back(*l);
        c.send(job_line(1, 10, 2, pre_pow_hex(80)) + "\n");
        c.send(std::string(LOGIN_OK) + "\n");
        c.read_line();
    });
    pool *p = grin29_pool(server.url(), "wallet.rig", "pw");
    ASSERT_TRUE(stratum_connect(p));
    opt_debug = true;
    opt_log_level = LOG_LEVEL_DEBUG;
    capture();
    EXPECT_TRUE(stratum_login_grin29(p));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Auth id: 0"));
    EXPECT_EQ(p->login_id, "0");
    EXPECT_EQ(p->job_template.job_id, "1") << "the job before the reply was taken";
    EXPECT_TRUE(pool_tget(p, POOL_FLAG_NEW_JOB));
    stratum_disconnect(p);
    // The handler fills the list on the server's side, so the test waits until the connection has
    // been served before it reads the list.
    ASSERT_TRUE(server.wait_served(1));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(
        got[0],
        "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"login\", \"params\": {\"login\": "
        "\"wallet.rig\", \"pass\": \"pw\", \"agent\": \"Kestrel/1.0.0\"}}");
    EXPECT_EQ(
        got[1],
        "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"getjobtemplate\", \"params\": null}");
}

// The result is an object holding the job, not a status text, so the status check logs a complaint
// while the login still succeeds. The job reaches the template, but NEW_JOB stays down, unlike
// with a job sent on a line of its own.
TEST_F(Grin29Login, JobInsideTheReplyIsDecodedWithoutRaisingNewJob)
{
    fake_pool server([&](fake_conn &c) {
        c.read_line();
        c.read_line();
        c.send("{\"id\":\"rig-7\",\"result\":{\"job\":{\"job_id\":9,\"height\":5,\"difficulty\":2,"
               "\"pre_pow\":\"" +
               pre_pow_hex(80) + "\"}}}\n");
        c.read_line();
    });
    pool *p = grin29_pool(server.url());
    ASSERT_TRUE(stratum_connect(p));
    capture();
    EXPECT_TRUE(stratum_login_grin29(p));
    EXPECT_THAT(captured(), HasSubstr("JSON invalid result"))
        << "the verdict on the reply is only logged";
    EXPECT_EQ(p->job_template.job_id, "9");
    EXPECT_FALSE(pool_tget(p, POOL_FLAG_NEW_JOB));
    stratum_disconnect(p);
}

TEST_F(Grin29Login, CredentialsAreEscapedAndThePasswordNeverDumped)
{
    std::string login_line;
    fake_pool server([&](fake_conn &c) {
        login_line = c.read_line().value_or("");
        c.read_line();
        c.send(std::string(LOGIN_OK) + "\n");
        c.read_line();
    });
    pool *p = grin29_pool(server.url(), "us\"er", "p\\a\"ss");
    ASSERT_TRUE(stratum_connect(p));
    // Turns on the dump of protocol lines, without which there would be no logged password field
    // to check.
    opt_protocol = true;
    capture();
    EXPECT_TRUE(stratum_login_grin29(p));
    std::string log = captured();
    stratum_disconnect(p);
    EXPECT_THAT(log, HasSubstr("\"pass\": \"********\""));
    // In its escaped form the password starts with p, two backslashes and a, so this looks for the
    // text as it would stand in a dumped line.
    EXPECT_THAT(log, Not(HasSubstr("p\\\\a")));

    // The masking applies to the log only: parsing the line the server received must give back
    // both credentials exactly, with the quotes and the backslash.
    json_ref sent(json_loads(login_line.c_str(), 0, nullptr));
    ASSERT_TRUE(sent) << login_line;
    json_t *params = json_object_get(sent.get(), "params");
    EXPECT_STREQ(json_string_value(json_object_get(params, "login")), "us\"er");
    EXPECT_STREQ(json_string_value(json_object_get(params, "pass")), "p\\a\"ss");
}

struct grin29_login_case {
    const char *name;
    std::string reply; // empty: the pool closes instead
    bool ok;
    const char *message;
    const char *login_id; // afterwards
};

void PrintTo(const grin29_login_case &c, std::ostream *os)
{
    *os << c.name;
}

class Grin29LoginReply : public Grin29Login, public testing::WithParamInterface<grin29_login_case>
{
};

// Runs one login against a server that gives a single scripted reply or closes after the two
// requests. The extra read after a reply keeps the connection open until the client leaves, so a
// closed socket cannot be the cause of the outcome.
TEST_P(Grin29LoginReply, Outcome)
{
    const grin29_login_case &c = GetParam();
    fake_pool server([&](fake_conn &conn) {
        conn.read_line();
        conn.read_line();
        if (!c.reply.empty()) {
            conn.send(c.reply + "\n");
            conn.read_line();
        }
    });
    pool *p = grin29_pool(server.url());
    // A known earlier id shows whether the login replaced it or left it alone.
    p->login_id = "before";
    ASSERT_TRUE(stratum_connect(p));
    capture();
    EXPECT_EQ(stratum_login_grin29(p), c.ok);
    std::string log = captured();
    stratum_disconnect(p);
    if (c.message) {
        EXPECT_THAT(log, HasSubstr(c.message));
    }
    EXPECT_EQ(p->login_id, c.login_id);
}

// A reply with id 2 that carries a false result or an error fails the login, as do broken JSON and
// a closed connection. A bad status or id is only logged: the login succeeds and the earlier login
// id stays. In the last case the job lacks its height, so the line is not taken as a job and is
// read as the reply, whose id "0" and result "ok" are valid.
INSTANTIATE_TEST_SUITE_P(
    Grin29, Grin29LoginReply,
    testing::Values(
        grin29_login_case{"Ok", LOGIN_OK, true, nullptr, "0"},
        grin29_login_case{"RefusedById2", "{\"id\":2,\"result\":false,\"error\":null}", false,
                          "Stratum authentication failed", "before"},
        grin29_login_case{"ErrorWithId2", "{\"id\":2,\"result\":true,\"error\":{\"code\":1}}",
                          false, "Stratum authentication failed", "before"},
        grin29_login_case{"NotJson", "<html>", false, "JSON decode failed(1): ", "before"},
        grin29_login_case{"NoReply", "", false, "stratum_recv_line failed", "before"},
        grin29_login_case{"StatusNotOk", "{\"id\":\"x\",\"result\":\"KO\",\"error\":null}", true,
                          "JSON returned status \"KO\"", "before"},
        grin29_login_case{"IdNotString", "{\"id\":7,\"result\":\"ok\",\"error\":null}", true,
                          "JSON id is not a string", "before"},
        grin29_login_case{"IdMissing", "{\"result\":\"ok\"}", true, "JSON inval id", "before"},
        grin29_login_case{
            "BrokenJobTakenAsReply",
            "{\"id\":\"0\",\"method\":\"job\",\"params\":{\"job_id\":1},\"result\":\"ok\"}", true,
            "JSON invalid height", "0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Grin29Login, SilentPoolFailsTheLoginAtTheLimit)
{
    // Shortens the wait to one second. The server keeps reading and never answers or closes, so
    // only this limit can end the login.
    stratum_recv_line_limit_s = 1;
    fake_pool server([](fake_conn &c) {
        while (c.read_line()) {
        }
    });
    pool *p = grin29_pool(server.url());
    ASSERT_TRUE(stratum_connect(p));
    capture();
    EXPECT_FALSE(stratum_login_grin29(p));
    EXPECT_THAT(captured(), HasSubstr("stratum_recv_line timed out"));
    stratum_disconnect(p);
}

// The pool is never connected, so the login has to return false by itself, with no server to
// refuse it.
TEST_F(Grin29Login, UnsentRequestFailsTheLogin)
{
    pool *p = grin29_pool("stratum+tcp://127.0.0.1:1");
    EXPECT_FALSE(stratum_login_grin29(p)) << "no connection";
}

} // namespace
