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
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "pool/linebuf.h"

std::atomic<int> stratum_recv_line_limit_s{60};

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

bool resolve_ipv4(const std::string &host, in_addr &out)
{
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    out = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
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

    in_addr address{};
    if (!resolve_ipv4(host, address))
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    // A failed connect leaves the socket open; the caller's disconnect closes it.
    if (connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) != 0)
        return false;
    keep_sockalive(fd);
    return true;
}

void stratum_disconnect(pool *p)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    p->ssl.reset(); // a TLS connection lives no longer than its socket
    if (p->sock != -1) {
        shutdown(p->sock, SHUT_RDWR);
        close(p->sock);
        p->sock = -1;
        p->sockbuf.clear();
    }
}

bool send_line(int sock, const char *text)
{
    std::string data(text);
    data.push_back('\n');
    size_t sent = 0;
    while (sent < data.size()) {
        pollfd pfd{sock, POLLOUT, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLOUT))
            return false;
        // Never blocks: a peer that stops reading makes the send fail here
        // instead of holding the connection's lock indefinitely.
        ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN)
                return false;
            n = 0;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool stratum_send_line(pool *p, const char *text)
{
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", text);
    std::lock_guard<std::mutex> lock(p->sock_lock);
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

std::optional<std::string> stratum_take_line(pool *p, bool wait_ran_out)
{
    std::optional<std::string> line = sockbuf_extract_line(p->sockbuf, wait_ran_out);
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
                if (!have_line && p->sockbuf.size() > SOCKBUF_LIMIT) {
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
