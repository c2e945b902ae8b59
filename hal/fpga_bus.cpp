// The register window served by the board emulator over a Unix stream
// socket: 'R' and a little-endian word number, answered by the value; 'W',
// word number and value, not answered.
//
// One connection for the whole process, each request made under one mutex.
// Writes are not acknowledged, so only a single ordered stream keeps the
// guarantee the mapped window gives: a thread that takes a link's lock after
// another thread released it sees that thread's writes, and two senders'
// data words never interleave on the emulator side. Per-thread connections
// would lose both, since the emulator serves connections independently.
//
// A read waits for its reply in a blocking recv. Polling for it instead
// saves a wake-up per read but costs the time the emulator takes to answer
// on every read, and the receive threads read the link counts all the time:
// it tripled the daemon's CPU use while mining.
//
// Bursts go out in one send: the reads that drain a receive FIFO and the
// writes that fill a transmit FIFO with a packet. Each access costs a system
// call on both sides (a read a round trip as well), which a mapped window
// does not; a work packet of 64 words written one send at a time took most of
// the time between a job line and its work in the chains' FIFOs.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/general/byte_order.h"
#include "common/general/exact_io.h"
#include "hal/fpga.h"
#include "hal/fpga_transport.h"
#include "hal/hal_print.h"

namespace
{

constexpr size_t READ_REQUEST_BYTES = 5;  // 'R' and the word number
constexpr size_t WRITE_REQUEST_BYTES = 9; // 'W', the word number and the value

std::mutex bus_lock;
int bus_fd = -1;       // guarded by bus_lock
bool bus_lost = false; // guarded by bus_lock; reported once

std::atomic<fpga_lost_handler> lost_handler{nullptr};

// Called with bus_lock held. Later accesses fail at once. True when this
// call is the one that found the bus gone.
bool lost(const char *what)
{
    if (bus_lost)
        return false;
    hal_print_at("fpga_bus", __LINE__, "register bus %s failed: %s\n", what, strerror(errno));
    bus_lost = true;
    return true;
}

// Called without bus_lock, so that the handler may use the bus (and fail).
int failed(bool first_loss)
{
    if (first_loss)
        if (fpga_lost_handler handler = lost_handler.load())
            handler();
    return -1;
}

int bus_open(const char *path, void **address)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int fd = -1;
    if (strlen(path) < sizeof addr.sun_path) {
        memcpy(addr.sun_path, path, strlen(path) + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        hal_print_at("fpga_init", __LINE__, "%s open failed. fd = %d\n", path, fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(bus_lock);
    bus_fd = fd;
    bus_lost = false;
    *address = nullptr;
    return 0;
}

void bus_close()
{
    std::lock_guard<std::mutex> lock(bus_lock);
    if (bus_fd >= 0)
        close(bus_fd);
    bus_fd = -1;
    bus_lost = false;
}

int bus_read(uint32_t word, uint32_t *out)
{
    uint8_t request[READ_REQUEST_BYTES] = {'R'};
    store_le32(request + 1, word);
    uint8_t reply[4];
    bool first_loss = false;
    {
        std::lock_guard<std::mutex> lock(bus_lock);
        *out = 0;
        if (bus_lost || bus_fd < 0)
            return -1;
        if (!send_all(bus_fd, request, sizeof request)) {
            first_loss = lost("read request");
        } else if (!recv_all(bus_fd, reply, sizeof reply)) {
            first_loss = lost("read reply");
        } else {
            *out = load_le32(reply);
            return 0;
        }
    }
    return failed(first_loss);
}

// All n requests go out in one send and the n replies come back together:
// draining a packet from a FIFO costs one round trip instead of one a word.
int bus_read_repeat(uint32_t word, uint32_t *out, size_t n)
{
    std::vector<uint8_t> requests(n * READ_REQUEST_BYTES);
    for (size_t i = 0; i < n; ++i) {
        requests[i * READ_REQUEST_BYTES] = 'R';
        store_le32(&requests[i * READ_REQUEST_BYTES + 1], word);
    }
    std::vector<uint8_t> replies(n * 4);
    bool first_loss = false;
    {
        std::lock_guard<std::mutex> lock(bus_lock);
        std::fill(out, out + n, 0u);
        if (bus_lost || bus_fd < 0)
            return -1;
        if (!send_all(bus_fd, requests.data(), requests.size())) {
            first_loss = lost("read request");
        } else if (!recv_all(bus_fd, replies.data(), replies.size())) {
            first_loss = lost("read reply");
        } else {
            for (size_t i = 0; i < n; ++i)
                out[i] = load_le32(&replies[i * 4]);
            return 0;
        }
    }
    return failed(first_loss);
}

// One write request: 'W', the word number and the value.
void put_write_request(uint8_t *request, uint32_t word, uint32_t value)
{
    request[0] = 'W';
    store_le32(request + 1, word);
    store_le32(request + 5, value);
}

// Write requests go out whole, under the bus lock; no answer comes back.
int send_write_requests(const uint8_t *requests, size_t size)
{
    bool first_loss = false;
    {
        std::lock_guard<std::mutex> lock(bus_lock);
        if (bus_lost || bus_fd < 0)
            return -1;
        if (send_all(bus_fd, requests, size))
            return 0;
        first_loss = lost("write");
    }
    return failed(first_loss);
}

int bus_write(uint32_t word, uint32_t value)
{
    uint8_t request[WRITE_REQUEST_BYTES];
    put_write_request(request, word, value);
    return send_write_requests(request, sizeof request);
}

// The same requests as n bus_write calls, in one send: filling a FIFO with a
// work packet costs one system call on each side instead of one a word,
// and no other thread's request lands between the packet's words.
int bus_write_repeat(uint32_t word, const uint32_t *values, size_t n)
{
    std::vector<uint8_t> requests(n * WRITE_REQUEST_BYTES);
    for (size_t i = 0; i < n; ++i)
        put_write_request(&requests[i * WRITE_REQUEST_BYTES], word, values[i]);
    return send_write_requests(requests.data(), requests.size());
}

} // namespace

const fpga_transport fpga_transport_bus = {bus_open,        bus_close, bus_read,
                                           bus_read_repeat, bus_write, bus_write_repeat};

void fpga_set_lost_handler(fpga_lost_handler handler)
{
    lost_handler.store(handler);
}
