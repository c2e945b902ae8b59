#include <cstring>
#include <unistd.h>

#include "pool/hex.h"
#include "pool/linebuf.h"
#include "pool_fixture.h"

namespace {

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// ---- Address parsing ---------------------------------------------------------

struct url_case {
    const char *text;
    int result;
    const char *host;
    uint16_t port;
    const char *message; // expected in the log, or null for none
};

void PrintTo(const url_case &c, std::ostream *os)
{
    *os << (c.text ? c.text : "(null)");
}

class UrlParse : public testing::TestWithParam<url_case>
{
};

TEST_P(UrlParse, HostAndPort)
{
    const url_case &c = GetParam();
    std::string host;
    uint16_t port = 0;
    testing::internal::CaptureStdout();
    int result = get_server_port_from_url(c.text, host, port);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    if (c.result) {
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
    if (c.message) {
        EXPECT_THAT(log, HasSubstr(c.message));
    } else {
        EXPECT_EQ(log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, UrlParse,
    testing::Values(url_case{"pool.example:3333", 1, "pool.example", 3333, nullptr},
                    url_case{"pool.example:3333/path", 1, "pool.example", 3333,
                             "'3333/path' is not a number"},
                    url_case{"h:0x10", 1, "h", 16, nullptr}, url_case{"h:010", 1, "h", 8, nullptr},
                    url_case{"h:70000", 1, "h", 4464, nullptr},
                    url_case{"h:99999999999999999999", 1, "h", 0xFFFF,
                             "'99999999999999999999' is out of range"},
                    url_case{"h:", 0, nullptr, 0, nullptr},
                    url_case{":3333", 0, nullptr, 0, nullptr},
                    url_case{"pool.example", 0, nullptr, 0, nullptr},
                    url_case{nullptr, 0, nullptr, 0, nullptr}));

// ---- Hex helpers -----------------------------------------------------------------

struct hex_case {
    const char *hex;
    size_t len;
    bool ok;
    std::vector<uint8_t> bytes; // what was written, also on failure
    const char *message;
};

void PrintTo(const hex_case &c, std::ostream *os)
{
    *os << '"' << c.hex << "\" len " << c.len;
}

class Hex2Bin : public testing::TestWithParam<hex_case>
{
};

TEST_P(Hex2Bin, DecodesPairs)
{
    const hex_case &c = GetParam();
    std::vector<uint8_t> out(8, 0xEE);
    testing::internal::CaptureStdout();
    bool ok = hex2bin(out.data(), c.hex, c.len);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, c.ok);
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), out.begin()));
    EXPECT_EQ(out[c.bytes.size()], 0xEE) << "nothing written past the decoded bytes";
    if (c.message) {
        EXPECT_THAT(log, HasSubstr(c.message));
    } else {
        EXPECT_EQ(log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transport, Hex2Bin,
    testing::Values(hex_case{"", 0, true, {}, nullptr}, hex_case{"", 1, false, {}, nullptr},
                    hex_case{"00ff7A", 3, true, {0x00, 0xFF, 0x7A}, nullptr},
                    hex_case{"00ff7Abeef", 3, true, {0x00, 0xFF, 0x7A}, nullptr},
                    hex_case{"00ff", 3, false, {0x00, 0xFF}, nullptr},
                    hex_case{"00f", 2, false, {0x00}, "hex2bin str truncated"},
                    hex_case{"01zz", 2, false, {0x01}, "hex2bin failed on 'zz'"},
                    hex_case{"-1", 1, false, {}, "hex2bin failed on '-1'"},
                    hex_case{" 1", 1, false, {}, "hex2bin failed on ' 1'"}));

TEST(ExtractByteFromHex, ReadsOneByte)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_byte_from_hex("a1B2", 0), 0xA1);
    EXPECT_EQ(extract_byte_from_hex("a1B2", 2), 0xB2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    // A bad digit counts as -1: 'g' then '1' gives (-16 + 1) & 0xFF.
    EXPECT_EQ(extract_byte_from_hex("g1", 0), 0xF1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("Hex character 103 is not valid!"));
    EXPECT_THAT(log, HasSubstr("The provided character g is invalid and was not rejected"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(extract_byte_from_hex("abc", 0), 0xAB);
    // Past the end of the text: invalid digits, never memory behind it.
    EXPECT_EQ(extract_byte_from_hex("abc", 2), (12 * 16 - 1) & 0xFF);
    log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("Provided hex abc is not valid!"));
    EXPECT_THAT(log, HasSubstr("Hex character 0 is not valid!"));
}

// ---- The receive buffer -------------------------------------------------------------

TEST(LineBuffer, GrowsInWholeStepsAndOnlyWhenFull)
{
    struct step {
        size_t append;
        size_t size_after;
    };
    // From a fresh 16384-byte buffer: 16380 fits (16380 + 1 < 16384), the
    // next 16380 makes 32761 and the size 32768, 7241 more makes 40002 and
    // 49152 (a 40000-byte line with its newline, in three chunks).
    const step steps[] = {{16380, 16384}, {16380, 32768}, {7241, 49152}};
    std::string buf;
    buf.reserve(SOCKBUF_STEP); // as connect creates it
    size_t size = SOCKBUF_STEP;
    for (const step &s : steps) {
        sockbuf_append(buf, size, std::string(s.append, 'x'));
        EXPECT_EQ(size, s.size_after);
        EXPECT_GE(buf.capacity(), size);
    }
    // Exactly reaching the size grows it: 3 + 16380 + 1 >= 16384.
    std::string b2 = "abc";
    size_t s2 = SOCKBUF_STEP;
    sockbuf_append(b2, s2, std::string(16380, 'y'));
    EXPECT_EQ(s2, 2 * SOCKBUF_STEP);
}

TEST(LineBuffer, ExtractsLinesAndSkipsEmptyOnes)
{
    std::string buf;
    size_t size = SOCKBUF_STEP;
    sockbuf_append(buf, size, "\n\nfirst\n\nsecond\nthi");
    EXPECT_TRUE(sockbuf_has_line(buf));
    EXPECT_EQ(sockbuf_extract_line(buf, false), "first");
    EXPECT_EQ(sockbuf_extract_line(buf, false), "second");
    EXPECT_EQ(buf, "thi");
    EXPECT_FALSE(sockbuf_has_line(buf));
    EXPECT_EQ(sockbuf_extract_line(buf, false), std::nullopt) << "an unfinished line is no line";
    EXPECT_EQ(buf, "thi");
    sockbuf_append(buf, size, "rd\r\n");
    EXPECT_EQ(sockbuf_extract_line(buf, false), "third\r");
    EXPECT_EQ(buf, "");

    sockbuf_append(buf, size, "\n\n\n");
    EXPECT_EQ(buf, "") << "blank lines never make a line";
    EXPECT_EQ(sockbuf_extract_line(buf, true), std::nullopt);

    sockbuf_append(buf, size, "tail without end");
    EXPECT_EQ(sockbuf_extract_line(buf, true), "tail without end");
    EXPECT_EQ(buf, "");

    std::string with_nul("a\0b\nc", 5);
    sockbuf_append(buf, size, with_nul);
    EXPECT_EQ(sockbuf_extract_line(buf, false), std::string("a\0b", 3)) << "no byte is lost";
    EXPECT_EQ(buf, "c");
}

// ---- Over a socket -------------------------------------------------------------------

class TransportTest : public PoolTest
{
  protected:
    pool *connect_to(const fake_pool &server)
    {
        pool *p = grin29_pool(server.url());
        EXPECT_TRUE(stratum_connect(p));
        return p;
    }
};

TEST_F(TransportTest, UrlWithoutPortOrSchemeDoesNotConnect)
{
    for (const char *url : {"stratum+tcp://127.0.0.1", "tcp://127.0.0.1:3333", "stratum+tcp://"}) {
        pool *p = grin29_pool(url);
        capture();
        EXPECT_FALSE(stratum_connect(p));
        EXPECT_THAT(captured(), HasSubstr("stratum_connect, prase url err!")) << url;
        EXPECT_EQ(p->sock, -1);
    }
}

TEST_F(TransportTest, PortFollowedByPathStillConnects)
{
    fake_pool server([](fake_conn &c) { c.read_line(); });
    pool *p = grin29_pool(server.url() + "/mining");
    capture();
    EXPECT_TRUE(stratum_connect(p));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("is not a number"));
    EXPECT_THAT(log, HasSubstr("server: 127.0.0.1, port: " + std::to_string(server.port())));
    EXPECT_EQ(p->sockbuf_size, SOCKBUF_STEP);
}

TEST_F(TransportTest, RefusedConnectionLeavesTheSocketForDisconnect)
{
    uint16_t port;
    {
        fake_pool gone([](fake_conn &) {});
        port = gone.port();
    }
    pool *p = grin29_pool("stratum+tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(stratum_connect(p));
    EXPECT_NE(p->sock, -1);
    stratum_disconnect(p);
    EXPECT_EQ(p->sock, -1);
}

TEST_F(TransportTest, SendAddsOneLineFeed)
{
    std::string got;
    std::atomic<bool> done{false};
    std::optional<fake_pool> server(std::in_place, [&](fake_conn &c) {
        auto a = c.read_line();
        auto b = c.read_line();
        auto d = c.read_line();
        got = a.value_or("?") + "|" + b.value_or("?") + "|" + d.value_or("?");
        done = true;
    });
    pool *p = connect_to(*server);
    opt_protocol = true;
    capture();
    EXPECT_TRUE(stratum_send_line(p, "hello"));
    EXPECT_TRUE(stratum_send_line(p, "crlf\r\n"));
    EXPECT_THAT(captured(), HasSubstr("> hello"));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    stratum_disconnect(p);
    server.reset(); // joins the handler
    // A text that ends in CR LF still gets the transport's own line feed.
    EXPECT_EQ(got, "hello|crlf\r|");
}

TEST_F(TransportTest, SendOnAClosedConnectionFailsWithoutASignal)
{
    fake_pool server([](fake_conn &) {}); // closes at once
    pool *p = connect_to(server);
    ASSERT_TRUE(eventually([&] {
        char c;
        return recv(p->sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }));
    bool failed = false;
    for (int i = 0; i < 50 && !failed; i++)
        failed = !stratum_send_line(p, "into the void");
    EXPECT_TRUE(failed);
    stratum_disconnect(p);
    EXPECT_FALSE(stratum_send_line(p, "no socket"));
}

TEST_F(TransportTest, TwoLinesInOneSegmentNeedOneRead)
{
    fake_pool server([](fake_conn &c) { c.send("{\"a\":1}\n\n{\"b\":2}\n"); });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), "{\"a\":1}");
    // The server has closed; the second line comes from the buffer.
    EXPECT_TRUE(stratum_socket_full(p, 0));
    EXPECT_EQ(stratum_recv_line(p), "{\"b\":2}");
    capture();
    EXPECT_EQ(stratum_recv_line(p), std::nullopt);
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("stratum_recv_line failed"));
}

TEST_F(TransportTest, LeadingAndTrailingEmptyLinesAreSkipped)
{
    fake_pool server([](fake_conn &c) {
        c.send("\n\nfirst\n\n");
        c.read_line(); // the client's go-ahead
        c.send("second\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), "first");
    EXPECT_TRUE(stratum_send_line(p, "go"));
    // Only blank lines are buffered now: they are no line, the next read waits.
    EXPECT_EQ(stratum_recv_line(p), "second");
    EXPECT_TRUE(stratum_send_line(p, "done"));
}

TEST_F(TransportTest, SilentPeerTimesOut)
{
    stratum_recv_line_limit_s = 1;
    fake_pool server([](fake_conn &c) { c.read_line(); });
    pool *p = connect_to(server);
    capture();
    EXPECT_EQ(stratum_recv_line(p), std::nullopt);
    EXPECT_THAT(captured(), HasSubstr("stratum_recv_line timed out"));
    stratum_disconnect(p);
}

TEST_F(TransportTest, UnfinishedLineIsTakenWhenTheLimitRunsOut)
{
    stratum_recv_line_limit_s = 1;
    fake_pool server([](fake_conn &c) {
        c.send("{\"partial\":");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), "{\"partial\":");
    EXPECT_TRUE(p->sockbuf.empty());
    stratum_disconnect(p);
}

TEST_F(TransportTest, EndlessLineIsCutAtTheLimit)
{
    stratum_recv_line_limit_s = 1;
    std::atomic<bool> reading{true};
    fake_pool server([&](fake_conn &c) {
        while (reading && c.send(std::string(100, 'x')) &&
               c.stays_quiet(std::chrono::milliseconds(20))) {
        }
    });
    pool *p = connect_to(server);
    std::optional<std::string> line = stratum_recv_line(p);
    reading = false;
    ASSERT_TRUE(line);
    EXPECT_GE(line->size(), 100u);
    EXPECT_EQ(line->find_first_not_of('x'), std::string::npos);
    stratum_disconnect(p);
}

TEST_F(TransportTest, LongLinesGrowTheBuffer)
{
    const std::string long_line(40000, 'L');
    fake_pool server([&](fake_conn &c) {
        c.send(long_line.substr(0, 10000));
        c.stays_quiet(std::chrono::milliseconds(20));
        c.send(long_line.substr(10000) + "\nnext\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), long_line);
    EXPECT_EQ(p->sockbuf_size, 49152u);
    EXPECT_EQ(stratum_recv_line(p), "next");
    EXPECT_EQ(p->sockbuf_size, 49152u) << "the buffer never shrinks";
    stratum_disconnect(p);
}

TEST_F(TransportTest, MegabyteLinesArriveWhole)
{
    const std::string big = "{\"blob\":\"" + std::string(6u << 20, 'b') + "\"}";
    fake_pool server([&](fake_conn &c) {
        c.send(big + "\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), big);
    EXPECT_EQ(p->sockbuf_size % SOCKBUF_STEP, 0u);
    EXPECT_GT(p->sockbuf_size, big.size());
    stratum_disconnect(p);
}

TEST_F(TransportTest, LineBeyondTheLimitDropsTheConnection)
{
    fake_pool server([&](fake_conn &c) {
        const std::string block(1u << 20, 'z');
        for (size_t sent = 0; sent <= SOCKBUF_LIMIT && c.send(block); sent += block.size()) {
        }
        c.read_line();
    });
    pool *p = connect_to(server);
    capture();
    EXPECT_EQ(stratum_recv_line(p), std::nullopt);
    EXPECT_THAT(captured(), HasSubstr("stratum_recv_line failed"));
    stratum_disconnect(p);
    EXPECT_TRUE(p->sockbuf.empty());
}

TEST_F(TransportTest, DisconnectEmptiesTheBuffer)
{
    fake_pool server([](fake_conn &c) {
        c.send("one\ntwo\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), "one");
    EXPECT_FALSE(p->sockbuf.empty());
    stratum_disconnect(p);
    EXPECT_EQ(p->sock, -1);
    EXPECT_TRUE(p->sockbuf.empty());
    stratum_disconnect(p); // twice is harmless
}

} // namespace
