// Tests of the TLS pool line layer: certificate and host checks, failed
// handshakes, concurrent submissions and long or cut-off lines.
#include <cstdlib>
#include <filesystem>
#include <openssl/ssl.h>
#include <unistd.h>

#include "pool/linebuf.h"
#include "pool/transport_tls.h"
#include "pool_fixture.h"
#include "test_certs.h"

namespace {

using namespace test_pool;
using testing::HasSubstr;

// One trusted CA (named by SSL_CERT_FILE for the whole suite, before any
// TLS context exists) and one the client has never heard of.
struct tls_world {
    std::filesystem::path dir;
    test_cert trusted_ca;
    test_cert stranger_ca;
    test_cert localhost;   // DNS:localhost, by the trusted CA
    test_cert loopback_ip; // IP:127.0.0.1, by the trusted CA
    test_cert other_host;  // DNS:pool.invalid, by the trusted CA
    test_cert by_stranger; // DNS:localhost, by the unknown CA
};

// Null until SetUpTestSuite has run, so code that runs at static initialisation, such as the
// parameter lists below, must not follow it.
tls_world *world = nullptr;

class TlsTest : public PoolTest
{
  protected:
    // TlsRefusal inherits this function, so it runs once for each of the two suites. The second
    // run puts fresh certificates into the same static object and writes the CA file again, after
    // the first suite's teardown removed the directory.
    static void SetUpTestSuite()
    {
        static tls_world w;
        w.dir =
            std::filesystem::temp_directory_path() / ("talvern-tls-" + std::to_string(getpid()));
        std::filesystem::create_directories(w.dir);
        // The CAs come first: each server certificate below is signed with its issuer's key and
        // copies that issuer's name and key identifier.
        w.trusted_ca = make_cert("talvern test CA", nullptr, true, nullptr, 1);
        w.stranger_ca = make_cert("someone else's CA", nullptr, true, nullptr, 2);
        w.localhost = make_cert("localhost", &w.trusted_ca, false, "DNS:localhost", 10);
        w.loopback_ip = make_cert("127.0.0.1", &w.trusted_ca, false, "IP:127.0.0.1", 11);
        w.other_host = make_cert("pool.invalid", &w.trusted_ca, false, "DNS:pool.invalid", 12);
        w.by_stranger = make_cert("localhost", &w.stranger_ca, false, "DNS:localhost", 13);
        std::string ca_file = (w.dir / "ca.pem").string();
        ASSERT_TRUE(write_cert_pem(w.trusted_ca, ca_file));
        setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        // No directory of this name is created here, so certificates from the system's CA
        // directory cannot add to the one trusted CA.
        setenv("SSL_CERT_DIR", (w.dir / "none").c_str(), 1);
        world = &w;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(world->dir, ec);
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }
};

// An echo server: each line back with "echo:" in front.
void echo(fake_conn &c)
{
    // Ends when the client closes or a send fails, which lets the handler return. The line feed is
    // added again because read_line hands the line over without it.
    while (auto line = c.read_line())
        if (!c.send("echo:" + *line + "\n"))
            break;
}

TEST_F(TlsTest, TrustedCertificateForTheHostConnects)
{
    // Declared before the server, which gets a raw pointer to it, so that it is destroyed after
    // the server.
    ssl_ctx_ptr ctx = server_context(world->localhost);
    fake_pool server(echo, ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    capture();
    ASSERT_TRUE(stratum_connect_beam(p));
    EXPECT_THAT(captured(), HasSubstr("Connected with "));
    ASSERT_TRUE(p->ssl);

    EXPECT_TRUE(stratum_send_line_ssl(p, "{\"id\":1}"));
    EXPECT_EQ(stratum_recv_line_ssl(p), "echo:{\"id\":1}");
    // Two lines go out before either answer is read, so the replies must come back one for each
    // call and in the order sent, even if they arrive together.
    EXPECT_TRUE(stratum_send_line_ssl(p, "a"));
    EXPECT_TRUE(stratum_send_line_ssl(p, "b"));
    EXPECT_EQ(stratum_recv_line_ssl(p), "echo:a");
    EXPECT_EQ(stratum_recv_line_ssl(p), "echo:b");

    // The context stays with the pool; a reconnect makes a new connection.
    SSL_CTX *first_ctx = p->ssl_ctx.get();
    stratum_disconnect(p);
    EXPECT_FALSE(p->ssl);
    ASSERT_TRUE(stratum_connect_beam(p));
    EXPECT_EQ(p->ssl_ctx.get(), first_ctx);
    EXPECT_TRUE(stratum_send_line_ssl(p, "again"));
    EXPECT_EQ(stratum_recv_line_ssl(p), "echo:again");
    stratum_disconnect(p);
}

TEST_F(TlsTest, SubmissionsWhileTheStratumThreadReads)
{
    // Sends (the nonce submitter's) and reads (the stratum thread's) share
    // one TLS connection from two threads.
    ssl_ctx_ptr ctx = server_context(world->localhost);
    fake_pool server(echo, ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    ASSERT_TRUE(stratum_connect_beam(p));
    constexpr int LINES = 300;
    std::atomic<int> sent{0};
    // Stops at the first failed send, which leaves `sent` below LINES and shows up in the check
    // after the join.
    std::thread submitter([&] {
        for (int i = 0;
             i < LINES && stratum_send_line_ssl(p, ("share " + std::to_string(i)).c_str()); i++)
            sent++;
    });
    // Serves as both the count and the number expected next: the fifth read must give "echo:share
    // 4". A lost, doubled or mixed-up line ends the loop early.
    int received = 0;
    for (; received < LINES; received++) {
        std::optional<std::string> line = stratum_recv_line_ssl(p);
        if (!line || *line != "echo:share " + std::to_string(received))
            break;
    }
    submitter.join();
    EXPECT_EQ(sent, LINES);
    EXPECT_EQ(received, LINES);
    stratum_disconnect(p);
}

TEST_F(TlsTest, AddressUrlNeedsTheAddressInTheCertificate)
{
    ssl_ctx_ptr by_ip = server_context(world->loopback_ip);
    fake_pool ip_server(echo, by_ip.get());
    pool *p = grin29_pool(ip_server.url("127.0.0.1"));
    ASSERT_TRUE(stratum_connect_beam(p));
    stratum_disconnect(p);

    ssl_ctx_ptr by_name = server_context(world->localhost);
    fake_pool name_server(echo, by_name.get());
    pool *q = grin29_pool(name_server.url("127.0.0.1"));
    capture();
    EXPECT_FALSE(stratum_connect_beam(q));
    EXPECT_THAT(captured(), HasSubstr("SSL connect, "));
    stratum_disconnect(q);
}

struct tls_refusal_case {
    const char *name;
    // A pointer to member, because the cases are built before `world` is set; the test applies it
    // to the finished object with `world->*`.
    test_cert tls_world::*cert;
    const char *host;
};

void PrintTo(const tls_refusal_case &c, std::ostream *os)
{
    *os << c.name;
}

class TlsRefusal : public TlsTest, public testing::WithParamInterface<tls_refusal_case>
{
};

TEST_P(TlsRefusal, HandshakeFailsAndNothingIsSent)
{
    const tls_refusal_case &c = GetParam();
    ssl_ctx_ptr ctx = server_context(world->*c.cert);
    // Counts the lines that reach the handler. It is atomic because the server's side writes it
    // while the test body reads it.
    std::atomic<int> lines{0};
    fake_pool server(
        [&](fake_conn &conn) {
            while (conn.read_line())
                lines++;
        },
        ctx.get());
    pool *p = grin29_pool(server.url(c.host));
    capture();
    EXPECT_FALSE(stratum_connect_beam(p));
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("SSL connect, "));
    EXPECT_THAT(log, HasSubstr("certificate verify failed"));
    EXPECT_FALSE(stratum_send_line_ssl(p, "secret")) << "no line goes out on a refused connection";
    stratum_disconnect(p);
    // The server notices the refusal in its own time, so the test waits for it before it checks
    // that no line was counted.
    EXPECT_TRUE(server.wait_failed_handshakes(1));
    EXPECT_EQ(lines, 0);
}

// Each case breaks one condition: the first certificate has the right name but an unknown issuer,
// the second a trusted issuer but the name pool.invalid.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsRefusal,
    testing::Values(tls_refusal_case{"UntrustedIssuer", &tls_world::by_stranger, "localhost"},
                    tls_refusal_case{"WrongHostName", &tls_world::other_host, "localhost"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsTest, PartialLineIsTakenWhenTheLimitRunsOut)
{
    stratum_recv_line_limit_s = 1;
    ssl_ctx_ptr ctx = server_context(world->localhost);
    fake_pool server(
        [](fake_conn &c) {
            c.send("{\"half\":");
            // Waiting here keeps the connection open, so that the one-second limit ends the
            // client's read and not a close.
            c.read_line();
        },
        ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    ASSERT_TRUE(stratum_connect_beam(p));
    EXPECT_EQ(stratum_recv_line_ssl(p), "{\"half\":");

    // Nothing at all within the limit: no line, and the failure message.
    capture();
    EXPECT_EQ(stratum_recv_line_ssl(p), std::nullopt);
    EXPECT_THAT(captured(),
                HasSubstr("stratum_recv_line failed to parse a newline-terminated string"));
    stratum_disconnect(p);
}

TEST_F(TlsTest, ClosedPeerFailsTheRead)
{
    ssl_ctx_ptr ctx = server_context(world->localhost);
    // The handler returns right after sending, so the first read still gets its complete line and
    // the second finds the connection ended.
    fake_pool server([](fake_conn &c) { c.send("last\n"); }, ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    ASSERT_TRUE(stratum_connect_beam(p));
    EXPECT_EQ(stratum_recv_line_ssl(p), "last");
    capture();
    EXPECT_EQ(stratum_recv_line_ssl(p), std::nullopt);
    EXPECT_THAT(captured(), HasSubstr("stratum_recv_line_ssl failed, n = "));
    stratum_disconnect(p);
}

TEST_F(TlsTest, LongLinesOverTls)
{
    // A TLS record carries at most 16384 bytes of data, so this line needs at least seven records
    // and has to be put together from several reads.
    const std::string long_line(100000, 'T');
    ssl_ctx_ptr ctx = server_context(world->localhost);
    fake_pool server(
        [&](fake_conn &c) {
            // The short line follows in the same send and may already be buffered behind the long
            // one; it must survive when the buffer's memory is given back.
            c.send(long_line + "\nshort\n");
            c.read_line();
        },
        ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    ASSERT_TRUE(stratum_connect_beam(p));
    EXPECT_EQ(stratum_recv_line_ssl(p), long_line);
    EXPECT_EQ(stratum_recv_line_ssl(p), "short");
    EXPECT_LE(p->sockbuf.capacity(), SOCKBUF_KEEP) << "the long line's memory went back";
    stratum_disconnect(p);
}

TEST_F(TlsTest, LineBeyondTheLimitIsCutOff)
{
    ssl_ctx_ptr ctx = server_context(world->localhost);
    fake_pool server(
        [&](fake_conn &c) {
            // One byte too many, 1048577 in total. The newline is sent as well, so the length
            // decides here and not a missing line end.
            c.send(std::string(SOCKBUF_LIMIT + 1, 'T') + "\n");
            c.read_line();
        },
        ctx.get());
    pool *p = grin29_pool(server.url("localhost"));
    ASSERT_TRUE(stratum_connect_beam(p));
    capture();
    EXPECT_EQ(stratum_recv_line_ssl(p), std::nullopt);
    std::string log = captured();
    EXPECT_THAT(log, HasSubstr("Pool 0 " + server.url("localhost") +
                               " sent a line of more than 1048576 bytes"));
    EXPECT_LE(p->sockbuf.capacity(), SOCKBUF_KEEP);
    stratum_disconnect(p);
}

} // namespace
