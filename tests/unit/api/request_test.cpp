// Requests as clients send them: plain and JSON framing, joins, the STATUS
// section and the codes table, access, and the replies to bad input.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "api/api_cmds.h"
#include "api/api_codes.h"
#include "api/api_items.h"
#include "api_fixture.h"

namespace {

using ApiRequest = ApiTest;

// The three groups are the severity letter, the code and the message. The message group takes
// either a character that is no separator or a backslash with whatever follows it, so an escaped
// comma or bar inside the message does not end it early.
const std::regex plain_status(
    R"(STATUS=([SIWEF]),When=\d+,Code=(-?\d+),Msg=((?:[^\\|,=]|\\.)*),Description=jansson 2\.6\|)");

// Code and message of a plain reply that starts with a STATUS section.
std::pair<int, std::string> plain_code(const std::string &reply)
{
    std::smatch m;
    // A search may match a STATUS section further on, as after a CMD= prefix, so the position must
    // be 0 as well. Otherwise the code is -999, which no case here expects, and the whole reply
    // stands in for the message.
    if (!std::regex_search(reply, m, plain_status) || m.position(0) != 0)
        return {-999, reply};
    // The message is handed back as it was on the wire, with its escapes still in place.
    return {std::stoi(m[2]), m[3]};
}

TEST_F(ApiRequest, StatusSectionInBothEncodings)
{
    // The time is pinned so that the When field can be compared as exact text.
    api_request_time = 1700000000;
    api_status(io, 11, 0, nullptr, false);
    EXPECT_EQ(io.text, "STATUS=S,When=1700000000,Code=11,Msg=Summary,Description=jansson 2.6|");
    reply_reset(io);
    api_status(io, 14, 0, nullptr, true);
    // The encoder closes the STATUS array but leaves the outer brace open, because the command's
    // own sections and the id still have to follow.
    EXPECT_EQ(io.text, "{\"STATUS\":[{\"STATUS\":\"E\",\"When\":1700000000,\"Code\":14,"
                       "\"Msg\":\"Invalid command\",\"Description\":\"jansson 2.6\"}]");
    reply_reset(io);
    // A code that is not in the table gives severity F and Code=-1, and the number asked for moves
    // into the message.
    api_status(io, 12345, 0, nullptr, false);
    EXPECT_EQ(io.text, "STATUS=F,When=1700000000,Code=-1,Msg=12345,Description=jansson 2.6|");
}

TEST_F(ApiRequest, CodeMessagesPerKind)
{
    // Two pools make the texts depend on live state: "2 Pool(s)", the range 0 - 1, and the URL
    // that code 27 looks up for pool 1.
    make_pool("stratum+tcp://a:1", "u0");
    make_pool("stratum+tcp://b:2", "u1");
    // A message draws on the number, the text, both or neither. Code 84 uses both: 10000 and
    // "queue" give "Invalid number (10000) for 'queue' range is 0-9999".
    struct {
        int code;
        int paramid;
        const char *param;
        const char *letter;
        const char *message;
    } cases[] = {
        {7, 0, nullptr, "S", "2 Pool(s)"},
        {8, 0, nullptr, "E", "No pools"},
        {9, 0, nullptr, "S", ""},
        {10, 0, nullptr, "E", "No "},
        {24, 0, nullptr, "E", "Missing JSON 'command'"},
        {26, 5, nullptr, "E", "Invalid pool id 5 - range is 0 - 1"},
        {27, 1, nullptr, "S", "Switching to pool 1:'stratum+tcp://b:2'"},
        {45, 0, "quit", "E", "Access denied to 'quit' command"},
        {54, 0, nullptr, "E", "Reached maximum number of pools (%d)"},
        {74, 3, nullptr, "E", "Duplicate pool specified 3"},
        {77, 1, nullptr, "S", "Failover-Only set to true"},
        {77, 0, nullptr, "S", "Failover-Only set to false"},
        {82, 3, "queue", "S", "Set config 'queue' to 3"},
        {84, 10000, "queue", "E", "Invalid number (10000) for 'queue' range is 0-9999"},
        {88, 0, nullptr, "I", "No USB Statistics"},
        {96, 0, "All", "S", "Zeroed All stats with summary"},
        {102, 0, nullptr, "W", "Hotplug is not available"},
        {122, 4, "p", "S", "Set pool 'p' to quota 4'"},
        {124, 0, nullptr, "W", "Lock stats not enabled"},
    };
    for (const auto &c : cases) {
        const api_code *row = api_find_code(c.code);
        // The row is dereferenced next, so a missing code has to end the test here.
        ASSERT_NE(row, nullptr) << c.code;
        EXPECT_STREQ(api_severity_letter(row->severity), c.letter) << c.code;
        EXPECT_EQ(api_code_message(*row, c.paramid, c.param), c.message) << c.code;
    }
    EXPECT_EQ(api_find_code(1), nullptr);
}

TEST_F(ApiRequest, PlainFraming)
{
    // No pools exist in this test and the requests run in the default group, which is why
    // privileged names give 45 instead of being carried out.
    struct {
        const char *request;
        int code;
    } cases[] = {
        {"version", 22},
        {"version|", 22},      // an empty parameter is ignored
        {"summary\n", 14},     // nothing is trimmed
        {"Summary", 14},       // names are case-sensitive
        {" {\"command\":\"summary\"}", 14}, // JSON only with the brace first
        {"", 14},
        {"nosuch", 14},
        {"quit", 45},
        {"privileged", 45},
        {"switchpool|0", 45},
        {"devs", 10},
        {"check", 71},
        {"check|", 71},
        {"usbstats", 88},
    };
    for (const auto &c : cases) {
        std::string reply = ask(c.request);
        // A reply without a leading STATUS section shows up as -999, and the text printed after
        // the arrow tells what came instead.
        EXPECT_EQ(plain_code(reply).first, c.code) << c.request << " -> " << reply;
    }
}

TEST_F(ApiRequest, JsonRequests)
{
    // Three kinds of failure are kept apart: 23 for text that does not parse, including trailing
    // words and a byte that is not UTF-8; 24 for an object without a command; 14 for a command
    // whose value names nothing known, whatever its JSON type.
    struct {
        const char *request;
        int code;
    } cases[] = {
        {"{\"command\":\"version\"}", 22},
        {"{\"command\":\"summary\",\"parameter\":\"\"}", 11},
        {"{", 23},
        {"{\"command\":\"version\"} trailing", 23},
        {"{\"command\":\"ver\xff\"}", 23},
        {"{}", 24},
        {"{\"parameter\":\"x\"}", 24},
        {"{\"command\":1}", 14},
        {"{\"command\":null}", 14},
        {"{\"command\":true}", 14},
        {"{\"command\":[\"version\"]}", 14},
        {"{\"command\":{\"a\":1}}", 14},
        {"{\"command\":2.5}", 14},
        {"{\"command\":\"nosuch\"}", 14},
        {"{\"command\":\"quit\"}", 45},
    };
    for (const auto &c : cases) {
        json_ref reply = ask_json(c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(status_code(reply.get()), c.code) << c.request;
        // The id is present in error replies too, even when the request could not be parsed.
        EXPECT_EQ(json_integer_value(json_object_get(reply.get(), "id")), 1) << c.request;
    }
}

TEST_F(ApiRequest, JsonParameterOfEveryType)
{
    // check reports whether the parameter names a command; a parameter of
    // a type that gives no text is missing (code 71).
    struct {
        // This is raw JSON pasted into the request, so a string carries its own quotes. The case
        // 1.5 becomes {"command":"check","parameter":1.5}.
        const char *param_json;
        int code;
        // Null marks the cases that end with code 71, where there is no CHECK section to look
        // into.
        const char *exists;
    } cases[] = {
        {"\"summary\"", 72, "Y"}, {"\"Summary\"", 72, "N"}, {"1", 72, "N"},
        {"1.5", 72, "N"},         {"true", 71, nullptr},   {"null", 71, nullptr},
        {"[1]", 71, nullptr},     {"{\"a\":1}", 71, nullptr},
    };
    for (const auto &c : cases) {
        std::string request = std::string("{\"command\":\"check\",\"parameter\":") + c.param_json + "}";
        json_ref reply = ask_json(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(status_code(reply.get()), c.code) << request;
        if (c.exists) {
            json_t *check = json_array_get(json_object_get(reply.get(), "CHECK"), 0);
            EXPECT_STREQ(json_string_value(json_object_get(check, "Exists")), c.exists) << request;
        }
    }
}

TEST_F(ApiRequest, NumericParametersBecomeText)
{
    make_pool("stratum+tcp://a:1", "u0");
    make_pool("stratum+tcp://b:2", "u1");
    // switchpool is privileged: run it as group W to see its parameter.
    json_ref reply = ask_json("{\"command\":\"switchpool\",\"parameter\":1}", 'W');
    EXPECT_EQ(status_code(reply.get()), 27);
    EXPECT_EQ(status_msg(reply.get()), "Switching to pool 1:'stratum+tcp://b:2'");
    // The reply only announces the switch; the current pool shows that it took place.
    EXPECT_EQ(get_current_pool(), pools[1].get());
}

TEST_F(ApiRequest, JoinedPlain)
{
    std::string reply = ask("summary+summary");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reply.rfind("CMD=summary|STATUS=S,", 0), 0u) << reply;
    // The search starts past the first prefix, so a second answer to the repeated name would be
    // found.
    EXPECT_EQ(reply.find("CMD=", 1), std::string::npos) << reply;

    reply = ask("version+quit");
    size_t quit = reply.find("CMD=quit|");
    ASSERT_NE(quit, std::string::npos) << reply;
    // "CMD=quit|" is nine characters long; skipping them puts the STATUS section at position 0,
    // where plain_code needs it.
    EXPECT_EQ(plain_code(reply.substr(quit + 9)).first, 45);
    EXPECT_FALSE(api_stop_requested);

    // Unknown pieces are answered each; empty pieces are skipped.
    reply = ask("+nosuch++pools+");
    EXPECT_EQ(reply.rfind("CMD=nosuch|STATUS=E,", 0), 0u) << reply;
    EXPECT_NE(reply.find("CMD=pools|STATUS=E,"), std::string::npos) << reply; // no pools: 8
    // A joined command's name is escaped for plain text.
    reply = ask("a,b+version");
    // A bare comma would separate fields, so the name a,b comes back with a backslash before its
    // comma.
    EXPECT_EQ(reply.rfind("CMD=a\\,b|", 0), 0u) << reply;
}

TEST_F(ApiRequest, JoinedJson)
{
    make_pool("stratum+tcp://a:1", "u0");
    // The JSON text holds a backslash and an n, which the parser turns into a real newline. The
    // last name is therefore looked up below with a newline in its key.
    json_ref reply = ask_json("{\"command\":\"summary+pools+summary+notify+quit+bad\\n\"}");
    ASSERT_TRUE(reply);
    json_t *r = reply.get();
    EXPECT_EQ(json_integer_value(json_object_get(r, "id")), 1);
    // A joined reply maps a command's name to an array, and that command's usual reply object is
    // its first element.
    json_t *summary = json_array_get(json_object_get(r, "summary"), 0);
    EXPECT_EQ(status_code(summary), 11);
    EXPECT_EQ(json_integer_value(json_object_get(summary, "id")), 1);
    EXPECT_EQ(json_array_size(json_object_get(summary, "SUMMARY")), 1u);
    EXPECT_EQ(json_array_size(json_object_get(json_array_get(json_object_get(r, "pools"), 0),
                                              "POOLS")),
              1u);
    // A command that writes nothing is an object of its own.
    json_t *notify = json_array_get(json_object_get(r, "notify"), 0);
    // json_dumps returns memory the caller must free; the holder does so even when an assertion
    // leaves the test early.
    std::unique_ptr<char, decltype(&free)> text(json_dumps(notify, JSON_COMPACT), free);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text.get(), "{\"id\":1}");
    EXPECT_EQ(status_code(json_array_get(json_object_get(r, "quit"), 0)), 45);
    EXPECT_EQ(status_code(json_array_get(json_object_get(r, "bad\n"), 0)), 14);
    // Five different names and the outer id make six keys; the second summary adds none.
    EXPECT_EQ(json_object_size(r), 6u);
}

TEST_F(ApiRequest, CommandsWithoutOutput)
{
    // Plain replies stay empty; a JSON reply is still one object.
    const char *silent[] = {"notify", "devdetails", "print"};
    for (const char *cmd : silent) {
        EXPECT_EQ(ask(cmd), "") << cmd;
        EXPECT_EQ(ask(std::string("{\"command\":\"") + cmd + "\"}"), "{\"id\":1}") << cmd;
    }
    // A join made up of empty pieces runs nothing, yet the JSON reply must still be an object.
    EXPECT_EQ(ask("{\"command\":\"+\"}"), "{\"id\":1}");
    EXPECT_EQ(ask("+"), "");
}

TEST_F(ApiRequest, EveryCommandAnswersOneJsonObjectForEveryGroup)
{
    make_pool("stratum+tcp://a:1", "u0");
    make_pool("stratum+tcp://b:2", "u1");
    for (char group : {'R', 'W'}) {
        // The loop walks the command table itself, so a command added there is covered without a
        // change here.
        for (const api_command &c : api_commands()) {
            // The fragments start with a comma because they are pasted straight after the
            // command's name.
            for (const char *param : {"", ",\"parameter\":\"0\"", ",\"parameter\":\"all,true\""}) {
                std::string request =
                    std::string("{\"command\":\"") + c.name + "\"" + param + "}";
                json_ref reply = ask_json(request, group);
                EXPECT_TRUE(reply) << request;
                if (group == 'R' && c.privileged && reply) {
                    EXPECT_EQ(status_code(reply.get()), 45) << request;
                }
            }
            // Group W really runs quit and restart, so the flags they raise are cleared before the
            // next command.
            api_stop_requested = false;
            api_quit_requested = false;
            api_restart_requested = false;
        }
    }
}

TEST_F(ApiRequest, QuitAndRestartEndTheApiOnly)
{
    EXPECT_EQ(ask("quit", 'W'), "BYE");
    EXPECT_TRUE(api_stop_requested);
    EXPECT_TRUE(api_quit_requested);
    // Cleared so that the check below proves restart raises the flag itself rather than finding it
    // left over from quit.
    api_stop_requested = false;
    EXPECT_EQ(ask("{\"command\":\"restart\"}", 'W'), "{\"STATUS\":\"RESTART\",\"id\":1}");
    EXPECT_TRUE(api_stop_requested);
    EXPECT_TRUE(api_restart_requested);
}

TEST_F(ApiRequest, BadBytes)
{
    // Embedded NUL: the request ends there.
    std::string withnul("version\0quit", 12);
    // The length 12 given to the string (7 + 1 + 4) keeps the bytes after the NUL. Code 22 shows
    // that version ran and quit was not taken as part of its name.
    EXPECT_EQ(plain_code(ask(withnul)).first, 22);
    // The longest request the server reads, and many joined names.
    std::string joined;
    while (joined.size() < 8000)
        joined += "a+";
    std::string reply = ask(joined);
    EXPECT_NE(reply.find("CMD=a|"), std::string::npos);
    std::string many;
    // Eight characters a turn give 1000 repeats of one name; the reply must still parse as a
    // single JSON document.
    while (many.size() < 8000)
        many += "summary+";
    reply = ask("{\"command\":\"" + many + "\"}");
    json_error_t error;
    json_ref parsed(json_loads(reply.c_str(), 0, &error));
    EXPECT_TRUE(parsed) << error.text;
}

} // namespace
