// What each command reports and changes: the blocks and their order, and
// the parameter rules of the privileged commands (run as group W here).
#include <gtest/gtest.h>

#include <regex>

#include "api/api_cmds.h"
#include "api_fixture.h"

namespace {

// Requests are answered in-process, and each test compares the reply's status code, text or parsed
// blocks, then looks at the global pools, options and counters to see what really changed. Every
// test starts with the same three pools, numbered 0 to 2 in the order they are made. State carries
// over from one request to the next inside a test, so the order of calls and of table rows
// matters.
class ApiCommands : public ApiTest
{
  protected:
    void SetUp() override
    {
        // The base set-up empties the pool table, so it has to run before the pools are made.
        ApiTest::SetUp();
        make_pool("stratum+tcp://one:1", "u0");
        make_pool("stratum+tcp://two:2", "u1");
        make_pool("stratum+tcp://three:3", "u2");
    }
    int code_of(const std::string &command, const char *param = nullptr)
    {
        // The parameter is pasted into the JSON unescaped, so it must hold no quotes or
        // backslashes. A null one leaves the key out, while "" sends an empty value; the command
        // rules tell the two apart. A reply that does not parse gives -1.
        std::string req = std::string("{\"command\":\"") + command + "\"";
        if (param)
            req += std::string(",\"parameter\":\"") + param + "\"";
        json_ref reply = ask_json(req + "}", 'W');
        return reply ? status_code(reply.get()) : -1;
    }
};

TEST_F(ApiCommands, PoolsBlocksInBothEncodings)
{
    // Two values differ from the defaults in pool 1 only, so they show that its block is filled
    // from its own pool.
    pools[1]->accepted = 5;
    pools[1]->share_difficulty = 12.5;
    std::string plain = ask("pools");
    // Each [^|]* stops at a block's end, so Accepted=5 has to stand inside the POOL=1 block. The
    // closing anchor allows nothing after the third block.
    std::regex shape(R"(^STATUS=S,[^|]*Msg=3 Pool\(s\),[^|]*\|POOL=0,URL=stratum\+tcp://one:1,Status=Dead,Priority=0,Quota=0,Long Poll=\(null\),[^|]*\|POOL=1,[^|]*Accepted=5,[^|]*Diff= 12\.5000,[^|]*\|POOL=2,[^|]*\|$)");
    EXPECT_TRUE(std::regex_search(plain, shape)) << plain;

    json_ref doc = ask_json("{\"command\":\"pools\"}");
    json_t *blocks = json_object_get(doc.get(), "POOLS");
    ASSERT_EQ(json_array_size(blocks), 3u);
    json_t *second = json_array_get(blocks, 1);
    EXPECT_EQ(json_integer_value(json_object_get(second, "POOL")), 1);
    EXPECT_STREQ(json_string_value(json_object_get(second, "User")), "u1");
    EXPECT_STREQ(json_string_value(json_object_get(second, "Last Share Time")), "0");
    // The difficulty is a string padded on the left, hence the leading space.
    EXPECT_STREQ(json_string_value(json_object_get(second, "Diff")), " 12.5000");
    // The raw text is searched because a parsed object no longer shows that the id comes after the
    // blocks.
    EXPECT_NE(ask("{\"command\":\"pools\"}").find("}],\"id\":1}"), std::string::npos);
}

TEST_F(ApiCommands, StatsSectionsAndCommas)
{
    std::string plain = ask("stats");
    EXPECT_NE(plain.find("|QXMiner=2.6,Miner="), std::string::npos) << plain;
    // The comma after the bar belongs to the expected format: the device block starts with one.
    EXPECT_NE(plain.find("|,STATS=0,ID=fpga0,Elapsed="), std::string::npos) << plain;
    std::string eplain = ask("estats");
    EXPECT_NE(eplain.find("Description=jansson 2.6|,STATS=0,ID=fpga0,"), std::string::npos) << eplain;
    std::string ejson = ask("{\"command\":\"estats\"}");
    EXPECT_NE(ejson.find(",\"STATS\":[{\"STATS\":0,\"ID\":\"fpga0\""), std::string::npos) << ejson;
    json_ref doc = ask_json("{\"command\":\"stats\"}");
    // The version block counts as an element of the array, so one device gives two; the estats
    // reply above has the device as its first element.
    EXPECT_EQ(json_array_size(json_object_get(doc.get(), "STATS")), 2u);
    std::string lcd = ask("{\"command\":\"lcd\"}");
    EXPECT_NE(lcd.find(",\"POOLS\":[{\"LCD\":\"0\",\"GHS5s\":0.00,\"GHSavg\":"),
              std::string::npos)
        << lcd;
    EXPECT_TRUE(std::regex_search(
        ask("lcd"), std::regex(R"(2\.6\|LCD=0,GHS5s=0\.00,GHSavg=-?[0-9.]+,fan=0,temp=0,pool=no,user=no\|$)")))
        << ask("lcd");
}

TEST_F(ApiCommands, SummaryFigures)
{
    // The accepted, rejected and stale difficulties add up to 30 + 10 + 0 = 40, and both
    // percentages are 10 / 40 = 25.
    total_accepted = 6;
    total_diff_accepted = 30;
    total_diff_rejected = 10;
    total_diff_stale = 0;
    json_ref doc = ask_json("{\"command\":\"summary\"}");
    json_t *s = json_array_get(json_object_get(doc.get(), "SUMMARY"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(s, "Accepted")), 6);
    // This has to follow the request, since answering it is what sets total_diff1.
    EXPECT_EQ(total_diff1, 40u); // recomputed from the difficulty sums
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(s, "Pool Rejected%")), 25.0);
    EXPECT_DOUBLE_EQ(json_real_value(json_object_get(s, "Device Rejected%")), 25.0);
    EXPECT_STREQ(json_string_value(json_object_get(s, "RT HASHRATE")), "0.00 H/s");
    // The exact field count means that adding or dropping a summary field must be matched here.
    EXPECT_EQ(json_object_size(s), 30u);
}

TEST_F(ApiCommands, PoolPriority)
{
    // Listed pools come first in the order given, and the rest follow: "1,0" puts pool 1 at 0,
    // pool 0 at 1 and leaves pool 2 at 2.
    EXPECT_EQ(code_of("poolpriority", "1,0"), 73);
    EXPECT_EQ(pools[1]->prio, 0);
    EXPECT_EQ(pools[0]->prio, 1);
    EXPECT_EQ(pools[2]->prio, 2);
    // A repeated pool, a number past the last pool and an empty list have a code each.
    EXPECT_EQ(code_of("poolpriority", "2,2"), 74);
    EXPECT_EQ(code_of("poolpriority", "0,3"), 26);
    EXPECT_EQ(code_of("poolpriority", ""), 25);
    EXPECT_EQ(pools[1]->prio, 0); // a refused list changes nothing
    EXPECT_EQ(pools[0]->prio, 1);
    // A trailing comma adds no entry. Pool 2 moves to the front and the others keep their relative
    // order, so pool 1 gets 1 and pool 0 gets 2.
    EXPECT_EQ(code_of("poolpriority", "2,"), 73);
    EXPECT_EQ(pools[2]->prio, 0);
    EXPECT_EQ(pools[1]->prio, 1);
    EXPECT_EQ(pools[0]->prio, 2);
}

TEST_F(ApiCommands, ParameterRules)
{
    // The rows run in order on one shared state, and the checks after the loop read what they
    // leave behind. Moving a row that is accepted can change those results.
    struct {
        const char *command;
        const char *param;
        int code;
    } cases[] = {
        {"switchpool", nullptr, 25}, {"switchpool", "3", 26},     {"switchpool", "-1", 26},
        {"enablepool", "1", 47},     {"disablepool", "2", 48},    {"disablepool", "x", 48},
        {"failover-only", "", 75},   {"failover-only", "yes", 76}, {"failover-only", "True", 77},
        {"setconfig", nullptr, 85},  {"setconfig", "queue", 86},  {"setconfig", "queue,10000", 84},
        {"setconfig", "bogus,3", 83}, {"setconfig", "Queue,3", 82}, {"setconfig", "queue,5000000", 84},
        {"zero", nullptr, 94},
        {"zero", "all", 75},         {"zero", "all,", 75},        {"zero", "some,true", 95},
        {"zero", "all,maybe", 76},   {"zero", "all,false", 97},   {"zero", "BestShare,t", 96},
        {"check", "Summary", 72},    {"privileged", nullptr, 46}, {"hotplug", nullptr, 102},
        {"lockstats", nullptr, 124},
    };
    for (const auto &c : cases)
        EXPECT_EQ(code_of(c.command, c.param), c.code) << c.command << " " << (c.param ? c.param : "-");
    // "True" was accepted whatever its case, and the refused values before it changed nothing.
    EXPECT_TRUE(opt_fail_only);
    // "Queue,3" set this; the later 5000000 was refused and did not touch it, nor did zeroing the
    // statistics.
    EXPECT_EQ(opt_queue, 3);
    // The refusal names the value given, not a value cut to some bound.
    EXPECT_NE(ask("setconfig|queue,5000000", 'W').find("Invalid number (5000000) for 'queue' range is 0-9999"),
              std::string::npos);
}

TEST_F(ApiCommands, RejectReasonsAsItems)
{
    // The reason map is global, so it is emptied here and again at the end; otherwise reasons from
    // other tests would be counted in total_reason.
    strmap_clear(reject_reason_map);
    reject_reason_counter = 0;
    // Equal texts share one entry: three updates give two reasons, the first with a count of 2.
    // The third text holds a quote, a comma and a bar, the characters that could break either
    // encoding.
    reject_reason_history_update("low difficulty");
    reject_reason_history_update("low difficulty");
    reject_reason_history_update("job \"7\", stale|old");
    json_ref doc = ask_json("{\"command\":\"reject\"}");
    json_t *s = json_array_get(json_object_get(doc.get(), "SUMMARY"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(s, "low difficulty")), 2);
    EXPECT_EQ(json_integer_value(json_object_get(s, "job \"7\", stale|old")), 1);
    EXPECT_EQ(json_integer_value(json_object_get(s, "total_reason")), 2);
    // A pool's reason text cannot split a plain block either.
    EXPECT_NE(ask("reject").find("job \"7\"\\, stale\\|old=1,"), std::string::npos)
        << ask("reject");
    strmap_clear(reject_reason_map);
    reject_reason_counter = 0;
}

TEST_F(ApiCommands, ZeroClearsTheStatistics)
{
    // One global counter, one pool counter and the best share are set, so that a reset which
    // misses any of these shows up.
    total_accepted = 9;
    pools[0]->accepted = 4;
    best_diff = 77;
    json_ref doc = ask_json("{\"command\":\"zero\",\"parameter\":\"all,false\"}", 'W');
    // The false in the parameter is what turns the message into "without summary".
    EXPECT_EQ(status_msg(doc.get()), "Zeroed All stats without summary");
    EXPECT_EQ(total_accepted, 0u);
    EXPECT_EQ(pools[0]->accepted, 0u);
    EXPECT_EQ(best_diff, 0u);
}

} // namespace
