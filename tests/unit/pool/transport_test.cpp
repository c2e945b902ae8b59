// Tests of the pool line layer: URLs, hex decoding, line extraction and
// buffer memory, connection failures and sending one line.
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <unistd.h>

#include "pool/hex.h"
#include "pool/linebuf.h"
#include "pool_fixture.h"

namespace
{

using namespace test_pool;
using testing::HasSubstr;
using testing::Not;

// ---- Address parsing ---------------------------------------------------------

struct url_case {
    const char *text;
    // 1 when a host and a port were found, 0 otherwise. Host and port are compared just for 1, so
    // the rows with 0 leave them empty.
    int result;
    const char *host;
    uint16_t port;
    const char *message; // expected in the log, or null for none
};

// The null check is needed because one case passes a null URL, and streaming a null `const char *`
// is undefined.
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

// The rows fix the number rules: 0x means hex and a leading 0 octal, so "010" is port 8. The value
// is cut to 16 bits without a message, 70000 - 65536 = 4464, while a number too large to convert
// gives 65535 and a message. Text after the digits is reported, but the digits still count.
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
    // Counts bytes to decode, not characters: 3 asks for six hex digits.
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
    // The 0xEE filler shows how far the decoder wrote: the byte after the expected ones must still
    // hold it. A case may therefore expect at most seven bytes.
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

// Digits beyond `len` bytes are ignored, and bytes decoded before a failure stay written. Text
// that ends between two pairs fails silently ("00ff" for 3 bytes), while a lone last digit is
// reported ("00f" for 2). A sign or a space, which the C number parsers would accept, is refused.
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
    // The second argument is an offset in characters, not in bytes, so 2 selects "B2".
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

TEST(LineBuffer, LongLineMemoryIsGivenBackOnceTheLineLeft)
{
    std::string buf;
    buf.reserve(SOCKBUF_STEP); // as connect creates it
    // Kept beside the string and passed along with it; once the memory is released it has to be
    // back at one step.
    size_t size = SOCKBUF_STEP;
    EXPECT_FALSE(sockbuf_release(buf, size)) << "nothing to give back";
    const std::string long_line(200000, 'x');
    // Feeds the line in pieces of at most RECV_CHUNK_MAX bytes; substr shortens the last one.
    for (size_t at = 0; at < long_line.size(); at += RECV_CHUNK_MAX)
        sockbuf_append(buf, size, std::string_view(long_line).substr(at, RECV_CHUNK_MAX));
    sockbuf_append(buf, size, "\nrest");
    // Five more bytes, "\nrest", are buffered, but the length stops before the newline: 200000.
    EXPECT_EQ(sockbuf_first_line_length(buf), long_line.size());
    EXPECT_EQ(sockbuf_extract_line(buf, false), long_line);
    EXPECT_TRUE(sockbuf_release(buf, size));
    EXPECT_EQ(buf, "rest") << "what follows the line is kept";
    EXPECT_LE(buf.capacity(), SOCKBUF_KEEP);
    EXPECT_EQ(size, SOCKBUF_STEP);
    // With no newline in the buffer, the whole unfinished rest counts as the first line: four
    // bytes.
    EXPECT_EQ(sockbuf_first_line_length(buf), 4u);
}

TEST(LineBuffer, ExtractsLinesAndSkipsEmptyOnes)
{
    std::string buf;
    size_t size = SOCKBUF_STEP;
    // Covers blank lines at the front and between two lines, and ends in a piece of a third line
    // that the next append completes.
    sockbuf_append(buf, size, "\n\nfirst\n\nsecond\nthi");
    EXPECT_TRUE(sockbuf_has_line(buf));
    EXPECT_EQ(sockbuf_extract_line(buf, false), "first");
    EXPECT_EQ(sockbuf_extract_line(buf, false), "second");
    EXPECT_EQ(buf, "thi");
    EXPECT_FALSE(sockbuf_has_line(buf));
    EXPECT_EQ(sockbuf_extract_line(buf, false), std::nullopt) << "an unfinished line is no line";
    EXPECT_EQ(buf, "thi");
    // The line feed alone ends a line, so the carriage return stays as part of the text.
    sockbuf_append(buf, size, "rd\r\n");
    EXPECT_EQ(sockbuf_extract_line(buf, false), "third\r");
    EXPECT_EQ(buf, "");

    // The blank lines are gone right after the append, before any extraction. Even a call that
    // accepts an unfinished line then finds nothing to return.
    sockbuf_append(buf, size, "\n\n\n");
    EXPECT_EQ(buf, "") << "blank lines never make a line";
    EXPECT_EQ(sockbuf_extract_line(buf, true), std::nullopt);

    sockbuf_append(buf, size, "tail without end");
    // With `true` the text is taken although no newline has come, and it leaves the buffer; with
    // `false` the same text would stay there.
    EXPECT_EQ(sockbuf_extract_line(buf, true), "tail without end");
    EXPECT_EQ(buf, "");

    // The length is given because the text holds a NUL byte, at which a plain C string would end:
    // a, NUL, b, newline and c make five.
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
        // The check is an EXPECT because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns the pool.
        pool *p = grin29_pool(server.url());
        EXPECT_TRUE(stratum_connect(p));
        return p;
    }
};

TEST_F(TransportTest, UrlWithoutPortOrSchemeDoesNotConnect)
{
    // One URL lacks the port, one has a port but another scheme, and one has neither host nor
    // port. Each must fail before a socket is opened, so `sock` stays at -1.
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
        // The server lives just long enough to be given a port. After this block nothing listens
        // there, so the connect is refused.
        fake_pool gone([](fake_conn &) {});
        port = gone.port();
    }
    pool *p = grin29_pool("stratum+tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(stratum_connect(p));
    // A failed connect leaves its descriptor in place; stratum_disconnect is what closes it and
    // sets `sock` back to -1.
    EXPECT_NE(p->sock, -1);
    stratum_disconnect(p);
    EXPECT_EQ(p->sock, -1);
}

TEST_F(TransportTest, SendAddsOneLineFeed)
{
    std::string got;
    std::atomic<bool> done{false};
    // Held in an optional so that the test can destroy the server, and with it join the handler,
    // before it reads `got`, which has no lock of its own.
    std::optional<fake_pool> server(std::in_place, [&](fake_conn &c) {
        auto a = c.read_line();
        auto b = c.read_line();
        auto d = c.read_line();
        // "?" would mark a line that never came. The third line is expected to be present but
        // empty: "crlf\r\n" plus the added line feed makes "crlf\r" and then a blank line.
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
    // A peek returns 0 once the peer's close has arrived, and -1 while there is nothing to read
    // yet. Waiting for it makes sure that the sends below meet a closed peer.
    ASSERT_TRUE(eventually([&] {
        char c;
        return recv(p->sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }));
    // The first send may still succeed, because the kernel accepts data until the peer's reset
    // comes back. The loop goes on until a send reports the failure; a SIGPIPE on the way would
    // end the test process.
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
        // Holding back "second" until the client has read "first" leaves the client with nothing
        // but blank lines to look at in between.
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
    // The handler sends nothing but keeps the connection open, so the client's read ends by its
    // time limit and not by a close.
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
    // The partial text must leave the buffer when it is returned, or the next read would deliver
    // it again.
    EXPECT_TRUE(p->sockbuf.empty());
    stratum_disconnect(p);
}

TEST_F(TransportTest, EndlessLineIsCutAtTheLimit)
{
    stratum_recv_line_limit_s = 1;
    std::atomic<bool> reading{true};
    fake_pool server([&](fake_conn &c) {
        // Sends 100 bytes about every 20 ms without a newline. Data keeps arriving, so the read
        // ends in time only if the limit covers the whole line and does not start again with each
        // piece.
        while (reading && c.send(std::string(100, 'x')) &&
               c.stays_quiet(std::chrono::milliseconds(20))) {
        }
    });
    pool *p = connect_to(server);
    std::optional<std::string> line = stratum_recv_line(p);
    reading = false;
    ASSERT_TRUE(line);
    // One second brings at most about 5000 bytes, but timing varies, so the check asks for a
    // single piece of 100.
    EXPECT_GE(line->size(), 100u);
    EXPECT_EQ(line->find_first_not_of('x'), std::string::npos);
    stratum_disconnect(p);
}

TEST_F(TransportTest, LongLinesArriveWholeInPieces)
{
    const std::string long_line(40000, 'L');
    fake_pool server([&](fake_conn &c) {
        // The pause lets the first 10000 bytes arrive alone. The second send holds the other
        // 30000, the newline and a further line, so the end of one line and the start of the next
        // can share a read.
        c.send(long_line.substr(0, 10000));
        c.stays_quiet(std::chrono::milliseconds(20));
        c.send(long_line.substr(10000) + "\nnext\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), long_line);
    EXPECT_EQ(stratum_recv_line(p), "next");
    stratum_disconnect(p);
}

TEST_F(TransportTest, LineOfTheLimitArrivesWholeAndItsMemoryGoesBack)
{
    const std::string head = "{\"blob\":\"";
    // Fills the line up to exactly the limit, newline not counted: 9 bytes of head, 2 of tail and
    // 1048565 of filler make 1048576.
    const std::string big = head + std::string(SOCKBUF_LIMIT - head.size() - 2, 'b') + "\"}";
    ASSERT_EQ(big.size(), SOCKBUF_LIMIT);
    fake_pool server([&](fake_conn &c) {
        c.send(big + "\nnext\n");
        c.read_line();
    });
    pool *p = connect_to(server);
    EXPECT_EQ(stratum_recv_line(p), big);
    // Checked before "next" is read: the memory goes back as soon as the long line has left, with
    // the following line possibly still buffered.
    EXPECT_LE(p->sockbuf.capacity(), SOCKBUF_KEEP);
    EXPECT_EQ(stratum_recv_line(p), "next");
    stratum_disconnect(p);
}

// A line one byte over the limit, unterminated or with its newline in the
// same segment: cut off, logged with the pool and the size, memory given back.
class LineBeyondTheLimit : public TransportTest, public testing::WithParamInterface<bool>
{
};

TEST_P(LineBeyondTheLimit, IsCutOffAndLogged)
{
    const bool terminated = GetParam();
    fake_pool server([&](fake_conn &c) {
        // The terminated form has a valid line behind the long one. The read must still fail and
        // not skip ahead to it.
        c.send(std::string(SOCKBUF_LIMIT + 1, 'z') + (terminated ? "\n{\"a\":1}\n" : ""));
        c.read_line();
    });
    pool *p = connect_to(server);
    capture();
    EXPECT_EQ(stratum_recv_line(p), std::nullopt);
    std::string log = captured();
    EXPECT_THAT(log,
                HasSubstr("Pool 0 " + server.url() + " sent a line of more than 1048576 bytes"));
    EXPECT_THAT(log, HasSubstr("stratum_recv_line failed"));
    EXPECT_LE(p->sockbuf.capacity(), SOCKBUF_KEEP);
    stratum_disconnect(p);
    EXPECT_TRUE(p->sockbuf.empty());
}

INSTANTIATE_TEST_SUITE_P(Transport, LineBeyondTheLimit, testing::Bool());

// ---- Sending against a peer that reads slowly or not at all ----------------------------

TEST_F(TransportTest, SlowReaderGetsEveryLineWholeWhateverTheRetries)
{
    // Lines larger than the socket buffers, sent the way the submitter does:
    // a failed send is tried again with the whole line. Whatever fails, the
    // pool must see each line once and whole, in order.
    constexpr int LINES = 12;
    auto line_text = [](int i) {
        return std::to_string(i) + ":" + std::string(300000, static_cast<char>('a' + i));
    };
    // Needs no lock: the handler adds a line before it raises `got_count`, and the test looks at
    // the lines after the count has reached LINES.
    std::vector<std::string> got;
    std::atomic<int> got_count{0};
    fake_pool server([&](fake_conn &c) {
        for (int i = 0; i < LINES; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // reads with gaps
            auto l = c.read_line();
            if (!l)
                return;
            got.push_back(std::move(*l));
            got_count++;
        }
        c.read_line(); // until the client closes
    });
    pool *p = connect_to(server);
    // Small socket buffers, as on a slow link: a line goes out in pieces.
    const int small = 32768;
    // Linux doubles the value it is given, here to 65536 bytes, which is still far less than one
    // line of 300000.
    ASSERT_EQ(setsockopt(p->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    capture();
    int unsent = -1;
    for (int i = 0; i < LINES && unsent < 0; i++) {
        std::string text = line_text(i);
        bool sent = false;
        // A retry repeats the complete text. If a failed send had left a piece of the line on the
        // wire, the comparison at the end would find a corrupted line.
        for (int attempt = 0; attempt < 100000 && !sent; attempt++) {
            sent = stratum_send_line(p, text.c_str());
            if (!sent)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!sent)
            unsent = i;
    }
    std::string log = captured();
    ASSERT_EQ(unsent, -1) << "a line could not be sent: " << log;
    ASSERT_TRUE(eventually([&] { return got_count.load() == LINES; }, std::chrono::seconds(60)))
        << got_count.load() << " lines came whole; " << log;
    // Compares with EXPECT_TRUE so that a failure names the line instead of printing two texts of
    // 300000 characters.
    for (int i = 0; i < LINES; i++)
        EXPECT_TRUE(got[static_cast<size_t>(i)] == line_text(i)) << "line " << i << " corrupted";
    EXPECT_THAT(log, Not(HasSubstr("closing the connection")));
    stratum_disconnect(p);
}

TEST_F(TransportTest, StuckPeerGetsTheConnectionShutNotHalfALine)
{
    stratum_recv_line_limit_s = 1;
    std::atomic<bool> read_now{false};
    std::string got;
    std::atomic<bool> done{false};
    fake_pool server([&](fake_conn &c) {
        // Stays away from the socket until the test says so, but for no more than about 20 seconds
        // (2000 times 10 ms), so the handler ends even if the test stops early.
        for (int i = 0; i < 2000 && !read_now; i++) // not reading at all, for a while
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        while (auto l = c.read_line()) // every line that comes whole, up to the close
            got += *l + "\n";
        done = true;
    });
    pool *p = connect_to(server);
    const std::string huge(16u << 20, 'h'); // more than the socket buffers hold
    capture();
    EXPECT_FALSE(stratum_send_line(p, huge.c_str()));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr(" bytes sent, closing the connection"));

    // The pool reads again. Nothing sent later may complete the cut line:
    // the connection is shut, so every later send fails and the receive side
    // sees the end (the stratum thread then reconnects).
    read_now = true;
    bool later_sent = false;
    // Tries for about a second, which gives the reader time to drain the socket. If the cut line
    // could still be continued, a send would succeed in that time.
    for (int i = 0; i < 100 && !later_sent; i++) {
        later_sent = stratum_send_line(p, "{\"after\":1}");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(later_sent);
    capture();
    EXPECT_EQ(stratum_recv_line(p), std::nullopt);
    captured();
    stratum_disconnect(p);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    EXPECT_EQ(got, "") << "a cut line was completed by a later one";
}

// ---- Connecting ----------------------------------------------------------------------

// A listener that never accepts, with its one-slot backlog taken: further
// connects hang as they do towards a host that drops the packets.
struct black_hole {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    black_hole()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        // On Linux a backlog of 0 still leaves room for one finished connection, which the filler
        // below takes up.
        listen(listener, 0);
        socklen_t len = sizeof addr;
        // The bind asked for port 0, so the kernel chose a free one; it is read back here for the
        // filler and for url().
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        // Succeeds without an accept, because the kernel completes the handshake for a listening
        // socket.
        connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    ~black_hole()
    {
        close(filler);
        close(listener);
    }
    std::string url() const { return "stratum+tcp://127.0.0.1:" + std::to_string(port); }
};

TEST_F(TransportTest, ConnectGivesUpAtItsLimit)
{
    stratum_connect_limit_s = 1;
    black_hole hole;
    pool *p = grin29_pool(hole.url());
    capture();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stratum_connect(p));
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string log = captured();
    // Shows that the connect really waited and was not refused at once; the 100 ms below the limit
    // allow for timer differences.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_THAT(log, HasSubstr("stratum_connect: no connection to 127.0.0.1:" +
                               std::to_string(hole.port) + " within 1 seconds"));
    stratum_disconnect(p);

    // A name goes through the resolver on the same terms.
    fake_pool server([](fake_conn &c) { c.read_line(); });
    pool *named = grin29_pool(server.url("localhost"));
    capture();
    bool connected = stratum_connect(named);
    std::string said = captured();
    EXPECT_TRUE(connected) << said;
    stratum_disconnect(named);
}

// True once a connection to `port` is being set up and unanswered (SYN
// sent), as the kernel's table of TCP sockets lists it.
bool connect_pending_to(uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    // The table writes a port as four upper-case hex digits after a colon, so port 3333 becomes
    // ":0D05". The colon keeps the match to the port field.
    const std::string wanted = [port] {
        std::ostringstream text;
        text << ':' << std::uppercase << std::hex;
        text.width(4);
        text.fill('0');
        text << port;
        return text.str();
    }();
    constexpr const char *SYN_SENT = "02";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The remote field is address and port, such as "0100007F:0D05", and just its end is
        // compared. The length check comes first so that the subtraction cannot wrap around.
        if (state == SYN_SENT && remote.size() > wanted.size() &&
            remote.compare(remote.size() - wanted.size(), wanted.size(), wanted) == 0)
            return true;
    }
    return false;
}

TEST_F(TransportTest, StopEndsAConnectThatHangs)
{
    // An hour, so the limit cannot be what ends the connect within this test.
    stratum_connect_limit_s = 3600;
    black_hole hole;
    pool *p = grin29_pool(hole.url());
    capture();
    auto connecting = std::async(std::launch::async, [p] { return stratum_connect(p); });
    // The stop must meet a connect that is already hanging; sent earlier, it could end the call
    // before it reached the wait.
    const bool pending = eventually([&hole] { return connect_pending_to(hole.port); });
    // Requested before the assertion on `pending`: the future from std::async waits for its thread
    // when destroyed, so leaving the test with the connect still hanging would block.
    pool_threads_request_stop();
    ASSERT_TRUE(pending) << "the connect never started";
    ASSERT_EQ(connecting.wait_for(PROMPTLY), std::future_status::ready);
    EXPECT_FALSE(connecting.get());
    captured();
    stratum_disconnect(p);
}

TEST_F(TransportTest, DisconnectEmptiesTheBuffer)
{
    fake_pool server([](fake_conn &c) {
        // Both lines go out in one send, so that "two" can already be in the buffer when "one" is
        // returned; the disconnect then has something to throw away.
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
