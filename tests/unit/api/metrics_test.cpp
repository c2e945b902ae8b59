// The metrics endpoint: label escaping, the shape of the exposition (every
// family declared once, every sample under a declared family), counters
// that never go back across scrapes, and the HTTP answers of the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "api/metrics.h"
#include "api/metrics_text.h"
#include "api_fixture.h"
#include "backend/runtime.h"
#include "monitor/monitor_status.h"

namespace
{

// The metrics text is tested at three levels: the escaping of one label, the formatting of a
// hand-made snapshot, and scrapes over a loopback connection. parse() turns a scrape into maps
// keyed by family or by full series text, and the later tests query those. Server tests let the
// system choose the port and ask the server which one it got; a successful start must be followed
// by metrics_stop before the next. The counter test scrapes, changes live state, scrapes again and
// compares the two.
TEST(MetricsEscape, LabelValues)
{
    // The fields are std::string because one row holds a NUL, which would end a C string early.
    // Each byte of an invalid sequence gets its own replacement character, EF BF BD: the surrogate
    // ED A0 80 gives three of them and F4 90 80 80 gives four.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\pool\\", "C:\\\\pool\\\\"},
        {"two\nlines", "two\\nlines"},
        {"\\\"\n", "\\\\\\\"\\n"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad\xFF"
         "byte",
         "bad\xEF\xBF\xBD"
         "byte"},
        {"cut\xC3", "cut\xEF\xBF\xBD"},
        {"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"too big\xF4\x90\x80\x80", "too big\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(metrics_escape_label(c.in), c.out) << c.in;
}

// The exposition split into its parts.
struct exposition {
    // These are counts rather than flags, so that a second declaration shows up as 2.
    std::map<std::string, int> help, type; // per family, how often declared
    std::map<std::string, std::string> type_of;
    // The key includes the labels exactly as printed, so a lookup must use the same label order
    // and escaping.
    std::map<std::string, double> samples; // series text -> value
    std::vector<std::string> undeclared;   // samples before their family's TYPE
};

exposition parse(const std::string &text)
{
    exposition e;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# HELP ", 0) == 0) {
            // 7 is the length of "# HELP "; the family name runs from there to the next space.
            e.help[line.substr(7, line.find(' ', 7) - 7)]++;
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            size_t end = line.find(' ', 7);
            std::string name = line.substr(7, end - 7);
            e.type[name]++;
            e.type_of[name] = line.substr(end + 1);
            continue;
        }
        // Label values may contain spaces, so the last space is the one before the value. This
        // relies on sample lines having no timestamp.
        size_t space = line.rfind(' ');
        std::string series = line.substr(0, space);
        // A series without labels has no brace; find then returns npos and the whole text is the
        // name.
        std::string name = series.substr(0, series.find('{'));
        // The test is made while reading, so a TYPE line that comes after its samples does not
        // count.
        if (!e.type.count(name))
            e.undeclared.push_back(line);
        // stod throws on text that is not a number, which fails the test instead of storing a
        // wrong value.
        e.samples[series] = std::stod(line.substr(space + 1));
    }
    return e;
}

// The snapshot has to give every family at least one sample, so a new family may need a field set
// here.
metrics_snapshot full_snapshot()
{
    metrics_snapshot s;
    s.version = "1.0.0";
    s.revision = "abc\"def";
    s.algorithm = "grin29";
    s.uptime_seconds = 12;
    for (int chain = 0; chain < 2; chain++) {
        metrics_chain c;
        c.chain = chain;
        c.chips = 3;
        c.chip.resize(3);
        // Only the middle chip of each chain has a temperature, so the caller can check both a
        // sample that is there and one that is left out.
        c.chip[1].has_temperature = true;
        c.chip[1].alive = true;
        s.chains.push_back(c);
    }
    s.fan_rpm = {6000, 0};
    s.fan_duty = 57;
    metrics_pool p;
    // The newline and the quotes would break the line format if the label were not escaped.
    p.url = "stratum+tcp://pool\n\"x\":1";
    s.pools.push_back(p);
    s.process.valid = true;
    return s;
}

TEST(MetricsText, EveryFamilyDeclaredOnceAndEverySampleUnderOne)
{
    std::string text;
    metrics_format(full_snapshot(), text);
    exposition e = parse(text);
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(e.undeclared.empty()) << e.undeclared.front();
    for (const metrics_family &f : metrics_families()) {
        // Indexing adds a missing name with 0, so an undeclared family fails here rather than
        // being passed over.
        EXPECT_EQ(e.help[f.name], 1) << f.name;
        EXPECT_EQ(e.type[f.name], 1) << f.name;
        std::string type = f.type;
        EXPECT_TRUE(type == "gauge" || type == "counter") << f.name;
        // Counters and only counters end in _total; units are base units.
        EXPECT_EQ(type == "counter", std::string(f.name).ends_with("_total")) << f.name;
        bool has_sample = false;
        for (const auto &[series, value] : e.samples)
            has_sample |= series.substr(0, series.find('{')) == f.name;
        EXPECT_TRUE(has_sample) << f.name << " has no sample in a full snapshot";
    }
    // Every listed family is in the map by now, so equal sizes mean that nothing outside the list
    // was declared.
    EXPECT_EQ(e.help.size(), metrics_families().size());
    // Presence is checked first because the indexing below would create a missing series.
    EXPECT_EQ(e.samples.count("talvern_fan_duty_ratio"), 1u);
    // The snapshot's duty is a percentage and the metric a ratio: 57 / 100 = 0.57.
    EXPECT_DOUBLE_EQ(e.samples["talvern_fan_duty_ratio"], 0.57);
    EXPECT_EQ(e.samples.count(
                  "talvern_chip_temperature_celsius{chain=\"1\",chip=\"1\",sensor=\"remote\"}"),
              1u);
    EXPECT_EQ(e.samples.count(
                  "talvern_chip_temperature_celsius{chain=\"1\",chip=\"0\",sensor=\"remote\"}"),
              0u)
        << "a chip the monitor has not read has no temperature sample";
    // The raw text is searched, so the escapes are seen as sent: backslash and n for the newline,
    // a backslash before each quote.
    EXPECT_NE(text.find("url=\"stratum+tcp://pool\\n\\\"x\\\":1\""), std::string::npos);
}

// One HTTP exchange with the in-process server; the whole reply as sent
// (the connection is closed after it), or "" when it was closed unanswered.
std::string http(int port, const std::string &request)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    timeval tv{30, 0}; // a generous bound; a healthy reply takes milliseconds
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The server may close before it has read a large request; without MSG_NOSIGNAL the resulting
    // SIGPIPE would end the test program.
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    // The loop ends when the peer closes, and also on an error or the timeout, in which case what
    // has arrived so far is returned.
    for (ssize_t n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(s);
    return reply;
}

std::string get(const std::string &path, const std::string &method = "GET",
                const std::string &headers = "")
{
    // Connection: close makes the server end the connection, which the read loop in http() waits
    // for. Each extra header must bring its own line end, since the last one here closes the
    // header block.
    return method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
}

std::string body_of(const std::string &reply)
{
    // The reply must contain the blank line that ends its headers; the 4 skips those two line
    // ends.
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

class MetricsServer : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        // Port 0 lets the system pick a free port, so the test does not clash with another
        // listener.
        ASSERT_TRUE(metrics_start("127.0.0.1", 0, ""));
        port = metrics_listening_port();
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        // The server stops before the base class empties the pool table, so no scrape can run
        // during that.
        metrics_stop();
        EXPECT_EQ(metrics_listening_port(), 0);
        ApiTest::TearDown();
    }
    int port = 0;
};

TEST_F(MetricsServer, AnswersByMethodPathAndSize)
{
    // The path is compared undecoded, so %6detrics is not found although %6d is an m, while a
    // query string is ignored. A status of "HTTP/1.1 4" accepts any client error.
    const struct {
        std::string request;
        const char *status; // "" for a connection closed without a reply
    } cases[] = {
        {get("/metrics"), "HTTP/1.1 200 "},
        {get("/metrics?x=1"), "HTTP/1.1 200 "},
        {get("/metrics", "HEAD"), "HTTP/1.1 200 "},
        {get("/"), "HTTP/1.1 404 "},
        {get("/metrics/"), "HTTP/1.1 404 "},
        {get("/../metrics"), "HTTP/1.1 404 "},
        {get("/%6detrics"), "HTTP/1.1 404 "},
        {get("/metrics%00"), "HTTP/1.1 404 "},
        {get("/metrics", "POST", "Content-Length: 0\r\n"), "HTTP/1.1 405 "},
        {get("/metrics", "DELETE"), "HTTP/1.1 405 "},
        {get("/metrics", "GET", "Content-Length: 5\r\n") + "hello", "HTTP/1.1 413 "},
        {get("/metrics", "GET", "X-Big: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 431 "},
        {get("/metrics", "GET", "X-Huge: " + std::string(64 * 1024, 'a') + "\r\n"), "HTTP/1.1 4"},
        {std::string("GET /metr\0ics HTTP/1.1\r\nHost: x\r\n\r\n", 36), "HTTP/1.1 4"},
    };
    for (const auto &c : cases) {
        std::string reply = http(port, c.request);
        EXPECT_EQ(reply.substr(0, strlen(c.status)), c.status) << c.request.substr(0, 80);
    }
    std::string ok = http(port, get("/metrics"));
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << ok;
    EXPECT_NE(body_of(ok).find("# TYPE talvern_build_info gauge"), std::string::npos);
    // HEAD gets the headers of a normal answer and no body.
    EXPECT_EQ(body_of(http(port, get("/metrics", "HEAD"))), "");
    EXPECT_NE(http(port, get("/metrics", "PUT")).find("Allow: GET, HEAD"), std::string::npos);
}

TEST_F(MetricsServer, CountersNeverDecreaseAcrossScrapes)
{
    pool *p = make_pool("stratum+tcp://127.0.0.1:1", "u");
    // Controller 1 is the one reported under the label chain="0" below.
    backend_runtime *rt = runtime_ctrl(1);
    ASSERT_NE(rt, nullptr);
    // The error count starts above zero so that the first scrape has a real value to compare with.
    monitor_status_update(rt->device_id, [](monitor_status &st) { st.errors = 5; });

    exposition before = parse(body_of(http(port, get("/metrics"))));
    // The first scrape is complete by now, since http() returns only after the reply, so these
    // changes belong to the second one.
    p->accepted += 3;
    p->rejected += 1;
    p->connections += 1;
    rt->nonces_found += 100;
    total_stale += 2;
    monitor_status_update(rt->device_id, [](monitor_status &st) { st.errors = 7; });
    exposition after = parse(body_of(http(port, get("/metrics"))));

    int counters = 0;
    for (const auto &[series, value] : after.samples) {
        std::string name = series.substr(0, series.find('{'));
        if (after.type_of[name] != "counter")
            continue;
        // A series missing from the first scrape would be created as 0 by the indexing below and
        // pass unnoticed.
        ASSERT_TRUE(before.samples.count(series)) << series;
        EXPECT_GE(value, before.samples[series]) << series;
        counters++;
    }
    // Without a minimum, the loop would also pass if it had found no counters at all.
    EXPECT_GE(counters, 8);
    EXPECT_EQ(after.samples["talvern_pool_shares_accepted_total{pool=\"0\",url=\"stratum+tcp://"
                            "127.0.0.1:1\"}"] -
                  before.samples["talvern_pool_shares_accepted_total{pool=\"0\",url=\"stratum+tcp:/"
                                 "/127.0.0.1:1\"}"],
              3);
    EXPECT_EQ(after.samples["talvern_chain_nonces_total{chain=\"0\"}"], 100);
    // The monitor's figure is reported as it stands: 7, not 5 + 7 = 12.
    EXPECT_EQ(after.samples["talvern_chain_hardware_errors_total{chain=\"0\"}"], 7);
}

TEST(MetricsServerAccess, ClientOutsideTheAllowListIsClosedUnanswered)
{
    // This is no fixture test because every start here needs its own allow list.
    ASSERT_TRUE(metrics_start("127.0.0.1", 0, "10.1.2.0/24"));
    // The connection itself succeeds; the refusal shows as a close with no bytes sent.
    EXPECT_EQ(http(metrics_listening_port(), get("/metrics")), "");
    metrics_stop();
    ASSERT_TRUE(metrics_start("127.0.0.1", 0, "10.1.2.0/24,127.0.0.1"));
    EXPECT_EQ(http(metrics_listening_port(), get("/metrics")).substr(0, 13), "HTTP/1.1 200 ");
    metrics_stop();
    // A list with no valid entry refuses the start rather than opening to everyone, and no port is
    // left listening, so no stop is needed.
    EXPECT_FALSE(metrics_start("127.0.0.1", 0, "nonsense"));
    EXPECT_EQ(metrics_listening_port(), 0);
}

} // namespace
