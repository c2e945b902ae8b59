// Whole-buffer reads and writes on a stream socket: a short transfer or an
// interrupted call goes round again, so callers see all or nothing.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// Sends all n bytes; false when the peer is gone or the socket failed.
inline bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// recv that first polls without sleeping for up to `spin`, then blocks.
// Between two processes that trade small messages, a blocking wait costs a
// scheduler wake-up on each side, which on a virtual machine is tens of
// microseconds; a peer that answers within the spin is caught without one.
inline ssize_t recv_spinning(int fd, uint8_t *p, size_t n, std::chrono::nanoseconds spin)
{
    const auto until = std::chrono::steady_clock::now() + spin;
    for (;;) {
        ssize_t k = recv(fd, p, n, MSG_DONTWAIT);
        if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return k;
        if (std::chrono::steady_clock::now() >= until)
            return recv(fd, p, n, 0);
    }
}

// Reads exactly n bytes, spinning first as recv_spinning does when `spin` is
// not zero; false on end of stream (errno ECONNRESET, so the caller can say
// why) or a socket error.
inline bool recv_all(int fd, uint8_t *p, size_t n,
                     std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero())
{
    while (n > 0) {
        ssize_t k = spin.count() > 0 ? recv_spinning(fd, p, n, spin) : recv(fd, p, n, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k == 0)
            errno = ECONNRESET;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}
