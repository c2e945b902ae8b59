// The control interface: the word and JSON forms, its errors, the faults
// file, and the socket.
#include <fstream>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "sim_fixture.h"

namespace
{

using testing::HasSubstr;

// Sends command lines to the emulator's control interface by direct call, from a faults file and
// over its socket, and checks the JSON that comes back. raw returns the reply text as it is, while
// error_of requires a refusal and returns its message. Two tests compare whole "chips * *"
// listings as text, so they begin with start_pinned to keep the readings still. The emulator has
// to be running before raw is called.
class ControlTest : public SimTest
{
  protected:
    // The thermal model moves unpinned temperatures with the wall clock; the
    // comparisons below are of what the commands change, so every chip's
    // readings are pinned first.
    void start_pinned()
    {
        start();
        EXPECT_EQ(raw("temp * * 40 55"), "{\"ok\":true}");
    }
    std::string raw(const std::string &line) { return sim_control(*sim, line); }
    std::string error_of(const std::string &line)
    {
        json_ref reply = parse_json(raw(line));
        EXPECT_TRUE(reply) << line;
        EXPECT_TRUE(json_is_false(json_object_get(reply.get(), "ok"))) << line;
        // A missing or non-text error gives a null pointer here and is returned as an empty
        // string, which contains none of the expected messages and so fails the caller's check.
        const char *e = json_string_value(json_object_get(reply.get(), "error"));
        return e ? e : "";
    }
};

TEST_F(ControlTest, WordAndJsonFormsAreTheSame)
{
    start_pinned();
    // The JSON lines mix numbers with numbers in quotes, and "all" with "*", so equal listings
    // also show that these spellings mean the same.
    struct pair {
        const char *words, *json;
    } pairs[] = {
        {"temp 0 1 50.5 60", R"({"cmd":"temp","link":0,"chip":1,"board":50.5,"die":"60"})"},
        {"chip 1 * slow", R"({"cmd":"chip","link":"1","chip":"*","state":"slow"})"},
        {"rate * * 2.5", R"({"cmd":"rate","link":"*","chip":"all","per_second":2.5})"},
        {"inject 0 3 repeat 2", R"({"cmd":"inject","link":0,"chip":3,"kind":"repeat","count":2})"},
        {"corrupt 1 0 -1", R"({"cmd":"corrupt","link":1,"chip":0,"count":-1})"},
        {"sensor 0 2 broken", R"({"cmd":"sensor","link":0,"chip":2,"state":"broken"})"},
    };
    std::string after_words, after_json;
    for (const pair &p : pairs)
        EXPECT_EQ(raw(p.words), "{\"ok\":true}") << p.words;
    after_words = raw("chips * *");
    // Ends the first emulator so that the JSON commands start from fresh state; otherwise the
    // second listing would already hold the effects of the word commands. Googletest calls
    // TearDown again after the body, for the second emulator.
    TearDown();
    start_pinned();
    for (const pair &p : pairs)
        EXPECT_EQ(raw(p.json), "{\"ok\":true}") << p.json;
    after_json = raw("chips * *");
    EXPECT_EQ(after_words, after_json);
    // Equal listings alone would also result if both forms did nothing, so some of the changed
    // values are looked for as well.
    EXPECT_THAT(after_words, HasSubstr("\"temp_board\":50.5"));
    EXPECT_THAT(after_words, HasSubstr("\"health\":\"slow\""));
    EXPECT_THAT(after_words, HasSubstr("\"sensor\":\"broken\""));
    EXPECT_THAT(after_words, HasSubstr("\"corrupt\":-1"));

    // The register is given as hexadecimal text; nothing has written to it, so it reads 0.
    json_ref reg = ctl(R"({"cmd":"reg","link":0,"chip":0,"reg":"0x14"})");
    EXPECT_EQ(json_int_at(reg.get(), "value"), 0);
    json_ref status = ctl("status");
    EXPECT_STREQ(json_string_value(json_object_get(status.get(), "family")), "q5");
    EXPECT_EQ(json_array_size(json_object_get(status.get(), "chains")), 2u);
    json_ref help = ctl("help");
    EXPECT_GT(json_array_size(json_object_get(help.get(), "commands")), 10u);
}

TEST_F(ControlTest, BadCommandsGetAClearErrorAndChangeNothing)
{
    start_pinned();
    std::string before = raw("chips * *");
    // The cases go from wrong word counts through values out of range to broken JSON. Register
    // 256, for one, is just past what a byte can hold.
    struct bad {
        const char *line, *error;
    } cases[] = {
        {"", "empty command"},
        {"frobnicate", "unknown command: frobnicate"},
        {"chip 0 1", "usage: chip link chip state"},
        {"chip 0 1 dead extra", "usage: chip link chip state"},
        {"chip 0 9 dead", "bad chip: 9"},
        {"chip 5 0 dead", "no chain on link 5"},
        {"chip 0 0 asleep", "bad state: asleep"},
        {"temp 0 0 hot 50", "bad board: hot"},
        {"temp 0 0 300 50", "bad board: 300"},
        {"rate 0 0 -1", "bad per_second: -1"},
        {"inject 0 0 typo 1", "bad kind: typo"},
        {"reg 0 0 256", "bad reg: 256"},
        {"reg 0 * 1", "name one link and one chip"},
        {"{\"cmd\":", "bad JSON"},
        {"[1,2]", "not a JSON object"},
        {"{\"link\":0}", "no \"cmd\" string"},
        {R"({"cmd":"chip","link":0,"chip":0,"state":null})", "bad value of state"},
    };
    for (const bad &c : cases)
        EXPECT_THAT(error_of(c.line), HasSubstr(c.error)) << c.line;
    // The listing must match the earlier one to the character, so a refused command may not leave
    // a partial change in it.
    EXPECT_EQ(raw("chips * *"), before);
}

TEST_F(ControlTest, FaultsFileRunsBeforeServing)
{
    char templ[] = "/tmp/talvern-faults-XXXXXX";
    // mkstemp writes the final name into the array, which therefore cannot be a string literal.
    // Only the name is needed, so the descriptor is closed and the file reopened by path.
    int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = templ;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the emulator reads it. Its comment and blank line must be skipped.
    std::ofstream(path) << "# chip 2 never answers\n\nchip 0 2 dead\n"
                        << R"({"cmd":"temp","link":1,"chip":"*","board":30,"die":35})"
                        << "\n";
    start([&](sim_options &o) { o.faults_file = path; });
    json_ref chips = ctl("chips 0 2");
    EXPECT_STREQ(json_string_value(json_object_get(chip_info(chips, 0), "health")), "dead");
    // Asking for one chip gives a list of one, so chip 3 is at index 0. The file reached it
    // through the "*".
    chips = ctl("chips 1 3");
    EXPECT_EQ(json_real_value(json_object_get(chip_info(chips, 0), "temp_chip")), 35.0);
    TearDown();

    std::ofstream(path) << "chip 0 1 dead\nchip 0 1 zombie\n";
    // Calls sim_start directly with its own directory, because this start has to fail and the
    // message is wanted.
    sim_options options;
    char dtempl[] = "/tmp/talvern-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dtempl), nullptr);
    dir = dtempl;
    options.dir = dir.string();
    options.faults_file = path;
    std::string error;
    EXPECT_FALSE(sim_start(options, &error));
    EXPECT_EQ(error, path + ":2: bad state: zombie");
    unlink(path.c_str());
}

TEST_F(ControlTest, SocketAnswersLineByLine)
{
    start();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sim_control_path(*sim);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Three cases in one send: a line ending in CR LF, an unknown command, and 70000 characters
    // with no line end at all.
    std::string request = "ping\r\nbogus\n" + std::string(70000, 'x');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string replies;
    char buffer[256];
    // The loop ends when the emulator drops the connection, which it does after the overlong line.
    // The two replies before it must still arrive, in order.
    for (ssize_t k; (k = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        replies.append(buffer, static_cast<size_t>(k));
    close(fd);
    EXPECT_EQ(replies, "{\"ok\":true}\n"
                       "{\"ok\":false,\"error\":\"unknown command: bogus\"}\n"
                       "{\"ok\":false,\"error\":\"line too long\"}\n");
}

} // namespace
