// The register bus as any client meets it: exact replies, requests split
// across writes, protocol errors that close the connection, and several
// connections onto one board.
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "sim_fixture.h"

namespace
{

// Talks to the emulated board in raw bytes over its Unix stream socket and checks the bytes that
// come back. A read request is five bytes and is answered with a four-byte word; a write request
// is nine bytes and has no reply, so the tests follow it with a read to know it is done. The
// emulator must be started before connect_bus, which asks it for the socket path.
class BusTest : public SimTest
{
  protected:
    int connect_bus()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = sim_bus_path(*sim);
        // The extra byte copies the terminating null. The path and its null must fit into
        // sun_path, a small fixed array.
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // TearDown closes whatever is listed here, so the tests do not close their own sockets.
        fds.push_back(fd);
        return fd;
    }
    void TearDown() override
    {
        for (int fd : fds)
            close(fd);
        SimTest::TearDown();
    }

    static bytes read_request(uint32_t word)
    {
        // The word number follows with its lowest byte first: 1152, or 0x480, is sent as 80 04 00
        // 00.
        return {'R', static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    }
    static bytes write_request(uint32_t word, uint32_t value)
    {
        bytes r = read_request(word);
        r[0] = 'W';
        for (int i = 0; i < 4; ++i)
            r.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return r;
    }
    static void put(int fd, const bytes &b)
    {
        // With MSG_NOSIGNAL, a connection closed by the other end gives a failed check instead of
        // a SIGPIPE that kills the test program. A failed assertion leaves only this helper, not
        // the calling test.
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    // Everything until the emulator closes the connection.
    static bytes until_closed(int fd)
    {
        bytes out;
        uint8_t buffer[64];
        // Both a close and an error end the loop. If the connection stayed open, recv would wait
        // here.
        for (ssize_t k; (k = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            out.insert(out.end(), buffer, buffer + k);
        return out;
    }
    static uint32_t get_word(int fd)
    {
        uint8_t b[4];
        size_t have = 0;
        // A stream may deliver the four bytes in pieces, so reading goes on until all are there; a
        // close or error gives 0xDEADDEAD, which no test expects.
        while (have < 4) {
            ssize_t k = recv(fd, b + have, 4 - have, 0);
            if (k <= 0)
                return 0xDEADDEAD;
            have += static_cast<size_t>(k);
        }
        // The top byte is cast first because it would otherwise be shifted as a signed int, which
        // 0x80 and above would overflow.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    }

    std::vector<int> fds;
};

TEST_F(BusTest, RequestsSplitAnywhereAreAnswered)
{
    start();
    int fd = connect_bus();
    bytes r = cat(write_request(5, 0x01020304), read_request(5));
    for (uint8_t byte : r) // one byte per write
        put(fd, {byte});
    EXPECT_EQ(get_word(fd), 0x01020304u);
    put(fd, cat(read_request(0), read_request(2)));
    EXPECT_EQ(get_word(fd), 0x105u);
    EXPECT_EQ(get_word(fd), 0x3u);
}

TEST_F(BusTest, ProtocolErrorsCloseTheConnection)
{
    start();
    struct bad {
        bytes request;
        const char *log;
    } cases[] = {
        {read_request(1152), "word 1152 is outside the window"},
        {write_request(0xFFFFFFFF, 1), "word 4294967295 is outside the window"},
        {{'X', 0, 0, 0, 0}, "unknown request byte 0x58"},
    };
    for (const bad &c : cases) {
        int fd = connect_bus();
        testing::internal::CaptureStderr();
        // A good read before the bad request is still answered.
        put(fd, cat(read_request(2), c.request));
        // Waiting for the close first means the log is collected after the emulator has dealt with
        // the request.
        bytes got = until_closed(fd);
        std::string log = testing::internal::GetCapturedStderr();
        // Just the word from the good read, lowest byte first; the bad request adds no bytes.
        EXPECT_EQ(got, bytes({3, 0, 0, 0}));
        EXPECT_THAT(log, testing::HasSubstr(c.log));
    }
    // The board goes on serving others.
    uint32_t plug = 0;
    EXPECT_EQ(fpga_read(FPGA_REG_PLUG, &plug), 0);
    EXPECT_EQ(plug, 3u);
}

TEST_F(BusTest, EveryConnectionSeesTheOneBoard)
{
    start();
    int a = connect_bus();
    int b = connect_bus();
    put(a, cat(write_request(7, 0xABCD), read_request(7)));
    EXPECT_EQ(get_word(a), 0xABCDu); // a's write is done
    put(b, read_request(7));
    EXPECT_EQ(get_word(b), 0xABCDu);
    uint32_t v = 0;
    fpga_read(5, &v); // logical 5 is word 6
    fpga_read(4, &v); // logical 4 is word 4
    put(b, write_request(4, 99));
    // The reply shows that the write is done before fpga_read looks at the same word through
    // another connection.
    put(b, read_request(4));
    EXPECT_EQ(get_word(b), 99u);
    fpga_read(4, &v);
    EXPECT_EQ(v, 99u);
}

} // namespace
