// The emulator's FPGA register bus: 'R' and 'W' requests on a Unix stream
// socket, answered from the emulated register window.
#include "sim/bus_server.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "common/general/byte_order.h"
#include "common/general/exact_io.h"
#include "sim/board.h"
#include "sim/sim_log.h"

namespace
{

constexpr uint8_t REQUEST_READ = 'R';
constexpr uint8_t REQUEST_WRITE = 'W';
constexpr size_t READ_BYTES = 5;
constexpr size_t WRITE_BYTES = 9;
constexpr std::chrono::microseconds NEXT_REQUEST_SPIN{100};

// Runs the whole requests at the start of in[0..have) under one hold of the
// board lock and appends the read replies to out. Returns the bytes used,
// or -1 after logging a protocol error.
ptrdiff_t run_requests(sim_board &board, int fd, const uint8_t *in, size_t have,
                       std::vector<uint8_t> *out)
{
    std::lock_guard<std::mutex> lock(board.lock);
    board_advance(board, board_now(board));
    size_t pos = 0;
    while (pos < have) {
        uint8_t op = in[pos];
        if (op != REQUEST_READ && op != REQUEST_WRITE) {
            sim_log("register bus: unknown request byte 0x%02x, closing connection %d", op, fd);
            return -1;
        }
        size_t need = op == REQUEST_READ ? READ_BYTES : WRITE_BYTES;
        if (have - pos < need)
            break;
        uint32_t word = load_le32(in + pos + 1);
        if (word >= SIM_WINDOW_WORDS) {
            sim_log("register bus: word %u is outside the window, closing connection %d", word, fd);
            return -1;
        }
        if (op == REQUEST_READ) {
            uint32_t v = board_read(board, word);
            uint8_t reply[4];
            store_le32(reply, v);
            out->insert(out->end(), reply, reply + 4);
        } else {
            board_write(board, word, load_le32(in + pos + 5));
        }
        pos += need;
    }
    return static_cast<ptrdiff_t>(pos);
}

} // namespace

void sim_bus_serve(int fd, void *context)
{
    sim_board &board = *static_cast<sim_board *>(context);
    std::array<uint8_t, 4096> in;
    size_t have = 0;
    std::vector<uint8_t> out;
    out.reserve(in.size());
    for (;;) {
        // The HAL's accesses come in bursts (a FIFO poll, then a packet's
        // words); the next request of a burst is caught while spinning.
        ssize_t k = recv_spinning(fd, in.data() + have, in.size() - have, NEXT_REQUEST_SPIN);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return;
        have += static_cast<size_t>(k);
        ptrdiff_t used = run_requests(board, fd, in.data(), have, &out);
        // Replies to the reads before a protocol error still go out.
        bool sent = out.empty() || send_all(fd, out.data(), out.size());
        out.clear();
        if (used < 0 || !sent)
            return;
        have -= static_cast<size_t>(used);
        memmove(in.data(), in.data() + used, have);
    }
}
