// The line layer under every pool protocol: URL parsing, one TCP connection per
// pool, newline-terminated lines sent and read with time limits.
#include "pool/transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "pool/linebuf.h"

std::atomic<int> stratum_recv_line_limit_s{60};
std::atomic<int> stratum_connect_limit_s{30};

namespace
{

constexpr const char *STRATUM_SCHEME = "stratum+tcp://";
constexpr size_t STRATUM_SCHEME_LEN = 14;

int parse_host_port(const char *text, std::string &host, uint16_t &port, bool verbose)
{
    if (!text)
        return 0;
    const char *colon = strchr(text, ':');
    if (!colon || colon == text)
        return 0;
    host.assign(text, static_cast<size_t>(colon - text));
    const char *port_text = colon + 1;
    if (*port_text == '\0')
        return 0;

    char *end = nullptr;
    long value = strtol(port_text, &end, 0);
    if (verbose && (end == port_text || *end != '\0'))
        applog(LOG_LEVEL_ERR, "'%s' is not a number", port_text);
    if (verbose && (value == LONG_MAX || value == LONG_MIN))
        applog(LOG_LEVEL_ERR, "'%s' is out of range", port_text);
    port = static_cast<uint16_t>(value);
    return 1;
}

// Readability of `sock` within `ms` milliseconds, with the messages of
// socket_full. A stop request of the pool threads ends the wait as a
// time-out.
bool wait_readable(int sock, long ms)
{
    applog(LOG_LEVEL_DEBUG, "socket_full before select");
    pollfd fds[2] = {{sock, POLLIN, 0}, {pool_threads_wake_fd(), POLLIN, 0}};
    int r = poll(fds, 2, static_cast<int>(std::max(0L, std::min<long>(ms, INT_MAX))));
    if (r <= 0 || fds[1].revents != 0 || fds[0].revents == 0) {
        applog(LOG_LEVEL_DEBUG, "socket_full select false");
        return false;
    }
    applog(LOG_LEVEL_DEBUG, "socket_full select true");
    return true;
}

using steady = std::chrono::steady_clock;

enum class wait_result { ready, timed_out, stopped };

// Waits until `fd` reports one of `events`, the deadline passes or the pool
// threads are asked to stop.
wait_result wait_for_fd(int fd, short events, steady::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        if (left.count() <= 0)
            return wait_result::timed_out;
        pollfd fds[2] = {{fd, events, 0}, {pool_threads_wake_fd(), POLLIN, 0}};
        int r = poll(fds, 2, static_cast<int>(std::min<long>(left.count(), INT_MAX)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || fds[1].revents != 0 || pool_threads_stopping())
            return wait_result::stopped;
        if (r > 0 && fds[0].revents != 0)
            return wait_result::ready;
    }
}

// One name lookup, shared by the connecting thread and the helper thread
// that runs it: whichever lets go last frees it.
struct lookup {
    std::string host;
    int done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // readable once finished
    std::mutex mutex;
    bool found = false;
    in_addr address{};
    ~lookup()
    {
        if (done_fd >= 0)
            close(done_fd);
    }
};

void run_lookup(const std::shared_ptr<lookup> &l)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(l->host.c_str(), nullptr, &hints, &found) == 0 && found) {
        std::lock_guard<std::mutex> lock(l->mutex);
        l->address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        l->found = true;
    }
    if (found)
        freeaddrinfo(found);
    uint64_t one = 1;
    if (write(l->done_fd, &one, sizeof one) < 0) {
        // Cannot happen on a fresh eventfd; the waiter then times out.
    }
}

// The first IPv4 address of `host`. The system resolver cannot be bounded
// or interrupted, so it runs on a helper thread that is left behind when
// the deadline passes or a stop is requested; it ends when the resolver
// returns.
wait_result resolve_ipv4(const std::string &host, steady::time_point deadline, in_addr &out,
                         bool &found)
{
    found = false;
    if (inet_pton(AF_INET, host.c_str(), &out) == 1) {
        found = true;
        return wait_result::ready;
    }
    auto l = std::make_shared<lookup>();
    if (l->done_fd < 0)
        return wait_result::ready;
    l->host = host;
    try {
        std::thread([l] { run_lookup(l); }).detach();
    } catch (const std::system_error &) {
        return wait_result::ready;
    }
    wait_result r = wait_for_fd(l->done_fd, POLLIN, deadline);
    if (r != wait_result::ready)
        return r;
    std::lock_guard<std::mutex> lock(l->mutex);
    found = l->found;
    out = l->address;
    return wait_result::ready;
}

// connect() bounded by the deadline and a stop request. The socket is
// blocking again afterwards: the receive and TLS paths expect that.
wait_result connect_until(int fd, const sockaddr_in &peer, steady::time_point deadline,
                          bool &connected)
{
    connected = false;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return wait_result::ready;
    wait_result r = wait_result::ready;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        r = wait_for_fd(fd, POLLOUT, deadline);
        int error = 0;
        socklen_t len = sizeof error;
        if (r == wait_result::ready)
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    if (fcntl(fd, F_SETFL, flags) != 0)
        connected = false;
    return r;
}

} // namespace

int get_server_port_from_url(const char *text, std::string &host, uint16_t &port)
{
    return parse_host_port(text, host, port, true);
}

std::optional<std::string> stratum_url_host(const pool *p)
{
    const std::string &url = p->stratum_url;
    if (strncasecmp(url.c_str(), STRATUM_SCHEME, STRATUM_SCHEME_LEN) != 0)
        return std::nullopt;
    std::string host;
    uint16_t port = 0;
    if (!parse_host_port(url.c_str() + STRATUM_SCHEME_LEN, host, port, false))
        return std::nullopt;
    return host;
}

int keep_sockalive(int fd)
{
    const int one = 1;
    const int keepcnt = 1;
    const int keepidle = 45;
    const int keepintvl = 30;
    int ret = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int flags = fcntl(fd, F_GETFD, 0);
    ret = fcntl(fd, F_SETFD, (flags < 0 ? 0 : flags) | FD_CLOEXEC);
    ret = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ret = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepcnt, sizeof keepcnt);
    ret = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepidle, sizeof keepidle);
    ret = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepintvl, sizeof keepintvl);
    return ret;
}

bool stratum_connect(pool *p)
{
    std::string host;
    uint16_t port = 0;
    const char *url = p->stratum_url.c_str();
    if (strncasecmp(url, STRATUM_SCHEME, STRATUM_SCHEME_LEN) != 0 ||
        !get_server_port_from_url(url + STRATUM_SCHEME_LEN, host, port)) {
        applog(LOG_LEVEL_ERR, "%s, prase url err!", "stratum_connect");
        return false;
    }
    applog(LOG_LEVEL_NOTICE, "url: %s, server: %s, port: %d", url, host.c_str(), port);

    int fd;
    {
        std::lock_guard<std::mutex> lock(p->sock_lock);
        if (p->sockbuf_size == 0) {
            p->sockbuf_size = SOCKBUF_STEP;
            p->sockbuf.reserve(SOCKBUF_STEP);
        }
        p->sockbuf.clear();
        if (p->sock == -1) {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (s < 0)
                return false;
            const int one = 1;
            if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
                applog(LOG_LEVEL_ERR, "API setsockopt SO_REUSEADDR failed (ignored): %s",
                       strerror(errno));
            p->sock = s;
        }
        fd = p->sock;
    }

    // Resolution and connect share one bound: an unreachable pool or a
    // resolver that does not answer must not hold the thread for minutes,
    // and a stop request ends the wait at once.
    const int limit = stratum_connect_limit_s.load();
    const auto deadline = steady::now() + std::chrono::seconds(limit);
    in_addr address{};
    bool found = false;
    wait_result r = resolve_ipv4(host, deadline, address, found);
    bool connected = false;
    if (r == wait_result::ready && found) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr = address;
        // A failed connect leaves the socket open; the caller's disconnect closes it.
        r = connect_until(fd, peer, deadline, connected);
    }
    if (r == wait_result::timed_out)
        applog(LOG_LEVEL_ERR, "stratum_connect: no connection to %s:%d within %d seconds",
               host.c_str(), port, limit);
    if (!connected)
        return false;
    keep_sockalive(fd);
    return true;
}

void stratum_disconnect(pool *p)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    p->logged_in = false;
    p->ssl.reset(); // a TLS connection lives no longer than its socket
    if (p->sock != -1) {
        shutdown(p->sock, SHUT_RDWR);
        close(p->sock);
        p->sock = -1;
        p->sockbuf.clear();
    }
    // A long line grew the buffer: give the memory back with the connection.
    sockbuf_release(p->sockbuf, p->sockbuf_size);
}

bool send_line(int sock, const char *text)
{
    std::string data(text);
    data.push_back('\n');
    // Nothing of the line sent yet: a socket that is not writable at once
    // fails the send, and the caller may send the whole line again.
    pollfd pfd{sock, POLLOUT, 0};
    if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLOUT))
        return false;
    ssize_t n = send(sock, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0)
        return false;
    size_t sent = static_cast<size_t>(n);
    if (sent == data.size())
        return true;

    // Part of the line is out: a resend would put half a line before it on
    // the wire. The rest follows with a bounded wait; when it cannot, the
    // connection is shut down (the stratum thread then reconnects), so the
    // pool never sees half a line followed by something else.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(stratum_recv_line_limit_s.load());
    while (sent < data.size()) {
        if (wait_for_fd(sock, POLLOUT, deadline) != wait_result::ready)
            break;
        n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    if (sent == data.size())
        return true;
    applog(LOG_LEVEL_ERR, "send_line: %zu of %zu bytes sent, closing the connection", sent,
           data.size());
    shutdown(sock, SHUT_RDWR);
    return false;
}

bool stratum_send_line(pool *p, const char *text)
{
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", text);
    std::lock_guard<std::mutex> lock(p->sock_lock);
    return send_line(p->sock, text);
}

void stratum_mark_logged_in(pool *p)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    p->logged_in = p->sock != -1;
}

bool stratum_send_share_line(pool *p, const char *text)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    if (!p->logged_in)
        return false;
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", text);
    return send_line(p->sock, text);
}

bool socket_full(int sock, int seconds)
{
    return wait_readable(sock, static_cast<long>(seconds) * 1000);
}

bool stratum_socket_full(pool *p, int seconds)
{
    applog(LOG_LEVEL_DEBUG, "stratum_socket_full sockbuf len %zu", p->sockbuf.size());
    if (!p->sockbuf.empty())
        return true;
    return socket_full(p->sock, seconds);
}

bool stratum_line_too_long(pool *p)
{
    size_t length = sockbuf_first_line_length(p->sockbuf);
    if (length <= SOCKBUF_LIMIT)
        return false;
    applog(LOG_LEVEL_ERR, "Pool %d %s sent a line of more than %zu bytes (%zu received), closing "
                          "the connection",
           p->pool_no, p->stratum_url.c_str(), SOCKBUF_LIMIT, length);
    p->sockbuf.clear();
    sockbuf_release(p->sockbuf, p->sockbuf_size);
    return true;
}

std::optional<std::string> stratum_take_line(pool *p, bool wait_ran_out)
{
    std::optional<std::string> line = sockbuf_extract_line(p->sockbuf, wait_ran_out);
    // The line has left the buffer: memory a long one took goes back.
    sockbuf_release(p->sockbuf, p->sockbuf_size);
    if (!line) {
        applog(LOG_LEVEL_ERR, "stratum_recv_line failed to parse a newline-terminated string");
        return std::nullopt;
    }
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "< %s", line->c_str());
    return line;
}

std::optional<std::string> stratum_recv_line(pool *p)
{
    bool ran_out = false;
    if (!sockbuf_has_line(p->sockbuf)) {
        using clock = std::chrono::steady_clock;
        const auto limit = std::chrono::seconds(stratum_recv_line_limit_s.load());
        const auto start = clock::now();
        applog(LOG_LEVEL_DEBUG, "stratum_recv_line check socket full %zu", p->sockbuf.size());
        if (!socket_full(p->sock, static_cast<int>(limit.count()))) {
            applog(LOG_LEVEL_ERR, "stratum_recv_line timed out");
            return std::nullopt;
        }
        for (;;) {
            // Only the bytes received are appended: the chunk needs no clearing.
            char chunk[RECV_CHUNK_MAX];
            ssize_t n = recv(p->sock, chunk, RECV_CHUNK_MAX, 0);
            bool have_line = false;
            if (n == 0) {
                applog(LOG_LEVEL_DEBUG, "stratum_recv_line read 0 bytes");
                applog(LOG_LEVEL_ERR, "stratum_recv_line failed");
                return std::nullopt;
            }
            if (n < 0) {
                int e = errno;
                applog(LOG_LEVEL_DEBUG, "stratum_recv_line recv failed err %zd %d\n", n, e);
                if (!(e == EAGAIN && socket_full(p->sock, 1))) {
                    applog(LOG_LEVEL_DEBUG, "stratum_recv_line recv failed detailed error %d\n", e);
                    applog(LOG_LEVEL_ERR, "stratum_recv_line failed");
                    return std::nullopt;
                }
            } else {
                // Only the new bytes can hold the newline: the buffer had none.
                size_t scan_from = p->sockbuf.size();
                stratum_buffer_append(p, std::string_view(chunk, static_cast<size_t>(n)));
                scan_from = std::min(scan_from, p->sockbuf.size());
                have_line = p->sockbuf.find('\n', scan_from) != std::string::npos;
                if (stratum_line_too_long(p)) {
                    applog(LOG_LEVEL_ERR, "stratum_recv_line failed");
                    return std::nullopt;
                }
            }
            auto elapsed = clock::now() - start;
            if (have_line)
                break;
            if (elapsed >= limit) {
                ran_out = true;
                break;
            }
            auto rest = std::chrono::ceil<std::chrono::milliseconds>(limit - elapsed);
            if (!wait_readable(p->sock, static_cast<long>(rest.count()))) {
                if (pool_threads_stopping())
                    return std::nullopt;
                ran_out = true;
                break;
            }
        }
    }
    return stratum_take_line(p, ran_out);
}
