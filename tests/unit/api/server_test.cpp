// The API thread in-process on a free loopback port: framing on the wire,
// the silent-client time-out, and quit ending the thread (for a client the
// allow list puts in the privileged group, which --api-bind cannot do).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "api_fixture.h"

namespace {

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back. The
// socket is closed before returning so that the API thread can bind the same number.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_to(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    // Bounds each receive at 30 seconds, so a server that never closes the connection cannot hang
    // the test.
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

// Collects bytes until recv gives 0, when the server has closed, or a negative value for an error
// or time-out. Whatever arrived by then is returned, so the end of a reply is recognised by the
// close and not by its content.
std::string read_to_end(int s)
{
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

// The raw reply to one request; empty when the connection failed.
std::string query(int port, const std::string &request)
{
    int s = connect_to(port);
    if (s < 0)
        return "";
    // Without MSG_NOSIGNAL, sending to a connection the server has already closed could raise
    // SIGPIPE and end the whole test program.
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply = read_to_end(s);
    close(s);
    return reply;
}

// Puts the API thread on a port of its own. A test that needs an allow list must set it between
// SetUp and start(), before the thread runs.
class ApiServer : public ApiTest
{
  protected:
    void SetUp() override
    {
        ApiTest::SetUp();
        port = free_port();
        opt_api_port = port;
        opt_log_interval = 0;
    }
    void start()
    {
        server = std::thread([] { api(0); });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The thread needs a moment before it listens. Until then the connection fails and query
        // returns an empty string, so this retries every 20 ms for up to 30 seconds.
        while (query(port, "version").empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the API never answered";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void TearDown() override
    {
        // Nothing is left to join when the test has joined the thread itself. A thread still
        // joinable at destruction would terminate the program, so it is stopped and joined here,
        // before the options it reads are restored.
        if (server.joinable()) {
            api_request_stop();
            server.join();
        }
        opt_api_allow.clear();
        opt_api_port = 4028;
        opt_log_interval = 5;
        ApiTest::TearDown();
    }
    int port = 0;
    std::thread server;
};

TEST_F(ApiServer, OneReplyEndedByOneNul)
{
    start();
    std::string plain = query(port, "summary");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.back(), '\0');
    // The first NUL being the last byte proves there is exactly one.
    EXPECT_EQ(plain.find('\0'), plain.size() - 1);
    EXPECT_EQ(plain.rfind("STATUS=S,", 0), 0u);
    EXPECT_EQ(query(port, "notify"), std::string(1, '\0'));
    EXPECT_EQ(query(port, "{\"command\":\"notify\"}"), std::string("{\"id\":1}\0", 9));
}

TEST_F(ApiServer, SilentClientIsClosedAndOthersAreServed)
{
    start();
    // Connects first and sends nothing, so the version request arrives while this connection is
    // still open.
    int silent = connect_to(port);
    ASSERT_GE(silent, 0);
    // The limit of 25 seconds checked at the end lies below the 30 seconds of connect_to, which
    // tells the server's time-out from the client's.
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = query(port, "version");
    EXPECT_EQ(reply.rfind("STATUS=S,", 0), 0u) << reply;
    EXPECT_EQ(read_to_end(silent), ""); // closed without a reply
    close(silent);
    // The wait was the silent client's time-out, not the reader's own.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

TEST_F(ApiServer, QuitEndsOnlyTheApiThread)
{
    opt_api_allow = "W:127.0.0.1";
    start();
    EXPECT_EQ(query(port, "quit"), std::string("BYE\0", 4));
    // Returns only if quit made api() end, and leaves TearDown nothing to join.
    server.join();
    EXPECT_TRUE(api_quit_requested);
    EXPECT_EQ(query(port, "version"), ""); // nobody listens any more
}

TEST_F(ApiServer, NoValidAllowEntryKeepsTheApiOff)
{
    opt_api_allow = "not-an-address";
    // Started directly because start() would wait for an answer that must never come.
    server = std::thread([] { api(0); });
    server.join(); // ends by itself
    EXPECT_EQ(query(port, "version"), "");
}

} // namespace
