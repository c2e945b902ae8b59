// The API thread. It owns the listen sockets, the reply buffer and the
// print buffers. One thread serves every connection: it polls the
// listeners and the connections accepted but not yet answered, and serves
// whichever client has sent its request (read once, answered, closed).
// Nothing here is shared with other threads except the stop flags
// (atomics) and the listen socket numbers (under their lock), which a stop
// request shuts down to wake the poll.
//
// A client gets a few seconds to send its request and to take the reply;
// one that does not is closed without an answer. Because the connections
// waiting for their request are polled together, a silent client costs
// the others nothing; their number is bounded, and when it is reached the
// oldest waiting client makes room for the newest.
#include "api/api.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/api_access.h"
#include "api/api_items.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stats.h"
#include "core/thread.h"
#include "pool/startup_pools.h"

std::atomic<bool> api_stop_requested{false};
std::atomic<bool> api_quit_requested{false};
std::atomic<bool> api_restart_requested{false};
std::string opt_api_host = "0.0.0.0";

namespace {

constexpr const char *UNAVAILABLE = " - API will not be available";
// Requests are read once, into this many bytes at most.
constexpr size_t REQUEST_MAX = 8191;
constexpr int LISTEN_BACKLOG = 100;
// Bind is retried every 30 s until 61 s have passed since the first try.
constexpr int BIND_RETRY_SECONDS = 30;
constexpr int BIND_GIVE_UP_SECONDS = 61;
// How long a client may take to send its request or to take the reply.
constexpr int CLIENT_TIMEOUT_SECONDS = 3;
// Connections accepted and waiting for their request. Each costs one
// descriptor; a few dozen serve every honest use (a monitor, a web page,
// a script) while a flood of silent clients cannot take many more.
constexpr size_t CLIENTS_WAITING_MAX = 64;
// The longest poll between two looks at the stop flag, in case a stop
// request could not wake the poll (a listener already closed).
constexpr int POLL_MAX_MS = 500;
// IPv4 on the configured host, and IPv6 beside it when the host is the
// IPv4 wildcard and the machine has IPv6.
constexpr size_t LISTENERS_MAX = 2;
// Reply sends wait this long for room, and give up after five failed tries.
constexpr int SEND_WAIT_MS = 50;
constexpr int SEND_MAX_FAILS = 5;

// The listen sockets, -1 when none. Closed and shut down only under
// listen_lock, so that a stop request never shuts down a descriptor
// number that has been closed and handed out again.
std::mutex listen_lock;
std::array<int, LISTENERS_MAX> listen_socks{-1, -1};
std::atomic<bool> api_running{false};

// Sleeps, waking early when a stop is requested; false when stopped.
bool api_sleep(int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (api_stop_requested)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !api_stop_requested;
}

// Errors of accept that concern only the one connection being accepted
// (Linux reports pending network errors of the new socket there, and a
// full descriptor table passes): the API carries on after them.
bool transient_accept_error(int e)
{
    switch (e) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

void set_client_timeouts(int sock)
{
    timeval tv{CLIENT_TIMEOUT_SECONDS, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        applog(LOG_LEVEL_DEBUG, "API: setsockopt timeout failed: %s", strerror(errno));
}

// Sends the closed reply with its terminating NUL byte.
void api_send_reply(const reply_buffer &io, int sock)
{
    const char *text = io.text.c_str();
    int len = static_cast<int>(io.text.size() + 1);
    if (log_enabled(LOG_LEVEL_DEBUG))
        applog(LOG_LEVEL_DEBUG, "API: send reply: (%d) '%.10s%s'", len, text,
               io.text.size() > 10 ? "..." : "");

    int sent = 0;
    int fails = 0;
    int tries = 0;
    while (sent < len && fails < SEND_MAX_FAILS) {
        pollfd pfd{sock, POLLOUT, 0};
        int ready = poll(&pfd, 1, SEND_WAIT_MS);
        if (ready <= 0) {
            applog(LOG_LEVEL_WARNING, "API: send select failed (%d)", ready);
            return;
        }
        ssize_t n = send(sock, text + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                fails++;
                continue;
            }
            applog(LOG_LEVEL_WARNING, "API: send (%d:%d) failed: %s", len, sent, strerror(errno));
            return;
        }
        if (n == 0) {
            fails++;
            continue;
        }
        int k = static_cast<int>(n);
        if (tries++ == 0) {
            if (k == len)
                applog(LOG_LEVEL_DEBUG, "API: sent all of %d first go", len);
            else
                applog(LOG_LEVEL_DEBUG, "API: sent %d of %d first go", k, len);
        } else {
            if (k == len - sent)
                applog(LOG_LEVEL_DEBUG, "API: sent all of remaining %d (sendc=%d)", len - sent,
                       tries);
            else
                applog(LOG_LEVEL_DEBUG, "API: sent %d of remaining %d (sendc=%d)", k, len - sent,
                       tries);
        }
        sent += k;
    }
}

// A connection accepted from an allowed client, waiting for its request.
struct waiting_client {
    int sock = -1;
    std::string client;
    char group = 'R';
    std::chrono::steady_clock::time_point deadline;
};

// Reads the request that the client has sent (once, as much as has come),
// answers it and leaves the closing to the caller.
void serve_request(reply_buffer &io, const waiting_client &c)
{
    std::string request(REQUEST_MAX, '\0');
    ssize_t n = recv(c.sock, request.data(), REQUEST_MAX, MSG_DONTWAIT);
    if (n < 0) {
        applog(LOG_LEVEL_DEBUG, "API: recv failed: %s", strerror(errno));
        return;
    }
    request.resize(static_cast<size_t>(n));
    if (log_enabled(LOG_LEVEL_DEBUG))
        applog(LOG_LEVEL_DEBUG, "API: recv command: (%d) '%s'", static_cast<int>(n),
               request.c_str());

    api_handle_request(io, request, c.client, c.group, c.sock);
    api_send_reply(io, c.sock);
}

// Makes a socket's calls return at once instead of waiting.
bool set_nonblocking(int sock)
{
    int flags = fcntl(sock, F_GETFL);
    return flags >= 0 && fcntl(sock, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Accepts one connection from a ready listener; an allowed client joins
// the waiting list (the oldest waiting one is closed when it is full),
// another is closed at once. False when the listener has failed for good.
bool accept_client(int listener, bool have_allow, std::vector<waiting_client> &waiting)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int sock = accept4(listener, reinterpret_cast<sockaddr *>(&address), &length, SOCK_CLOEXEC);
    if (sock < 0) {
        int e = errno;
        if (api_stop_requested || transient_accept_error(e) || e == EWOULDBLOCK)
            return true;
        applog(LOG_LEVEL_ERR, "API failed (%s)%s (%d)", strerror(e), UNAVAILABLE, listener);
        return false;
    }
    waiting_client c;
    c.sock = sock;
    bool accepted = api_check_client(reinterpret_cast<const sockaddr *>(&address), length,
                                     c.client, c.group, have_allow);
    applog(LOG_LEVEL_DEBUG, "API: connection from %s - %s", c.client.c_str(),
           accepted ? "Accepted" : "Ignored");
    if (!accepted) {
        close(sock);
        return true;
    }
    set_client_timeouts(sock);
    if (waiting.size() >= CLIENTS_WAITING_MAX) {
        applog(LOG_LEVEL_DEBUG, "API: %zu connections waiting, closing the oldest (%s)",
               waiting.size(), waiting.front().client.c_str());
        close(waiting.front().sock);
        waiting.erase(waiting.begin());
    }
    c.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(CLIENT_TIMEOUT_SECONDS);
    waiting.push_back(std::move(c));
    return true;
}

// Resolves, opens, binds (with its retries when `retry_bind`) and listens
// on `host`; -1 when the API cannot run there (logged, at debug level only
// for the optional IPv6 listener).
int open_listener(const std::string &host, bool retry_bind)
{
    int fail_level = retry_bind ? LOG_LEVEL_ERR : LOG_LEVEL_DEBUG;
    // The port is an unsigned 16-bit number.
    unsigned port = static_cast<uint16_t>(opt_api_port);
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
        applog(fail_level, "API failed to resolve %s", host.c_str());
        return -1;
    }
    int sock = -1;
    addrinfo *used = nullptr;
    int open_errno = 0;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (sock >= 0) {
            used = ai;
            break;
        }
        open_errno = errno;
    }
    if (sock < 0) {
        freeaddrinfo(res);
        applog(fail_level, "API initialisation failed (%s)%s", strerror(open_errno), UNAVAILABLE);
        return -1;
    }
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        applog(LOG_LEVEL_DEBUG, "API setsockopt SO_REUSEADDR failed (ignored): %s",
               strerror(errno));
    // The IPv6 listener leaves IPv4 to its own socket, so that IPv4
    // clients keep their plain addresses.
    if (used->ai_family == AF_INET6 &&
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        applog(LOG_LEVEL_DEBUG, "API setsockopt IPV6_V6ONLY failed (ignored): %s",
               strerror(errno));

    auto first = std::chrono::steady_clock::now();
    while (bind(sock, used->ai_addr, used->ai_addrlen) != 0) {
        int e = errno;
        auto waited = std::chrono::steady_clock::now() - first;
        if (!retry_bind || waited > std::chrono::seconds(BIND_GIVE_UP_SECONDS)) {
            applog(fail_level, "API bind to port %d failed (%s)%s", static_cast<int>(port),
                   strerror(e), UNAVAILABLE);
            close(sock);
            freeaddrinfo(res);
            return -1;
        }
        applog(LOG_LEVEL_WARNING, "API bind to port %d failed - trying again in 30sec",
               static_cast<int>(port));
        if (!api_sleep(BIND_RETRY_SECONDS)) {
            close(sock);
            freeaddrinfo(res);
            return -1;
        }
    }
    freeaddrinfo(res);

    if (listen(sock, LISTEN_BACKLOG) != 0 || !set_nonblocking(sock)) {
        applog(fail_level, "API3 initialisation failed (%s)%s", strerror(errno), UNAVAILABLE);
        close(sock);
        return -1;
    }
    return sock;
}

void api_cleanup()
{
    api_stop_requested = true;
    {
        std::lock_guard<std::mutex> lock(listen_lock);
        for (int &sock : listen_socks) {
            if (sock >= 0) {
                shutdown(sock, SHUT_RDWR);
                close(sock);
                sock = -1;
            }
        }
    }
    ipaccess.clear();
}

void api_thread_entry(void *)
{
    RenameThread("API");
    // nice() gives the new niceness; 0 means +10 only brought a favoured
    // thread back to normal.
    if (nice(10) == 0)
        applog(LOG_LEVEL_DEBUG, "Unable to set thread to low priority");
    api(api_thr_id);
}

} // namespace

void api(int /*api_thr_id*/)
{
    struct running_mark {
        running_mark() { api_running = true; }
        ~running_mark() { api_running = false; }
    } running;

    name_thread("api", 0);
    zero_stats();
    reply_buffer io = reply_new();
    if (!api_build_groups(opt_api_groups))
        proper_exit(1);

    bool have_allow = !opt_api_allow.empty();
    if (have_allow && api_parse_allow_list(opt_api_allow) == 0) {
        applog(LOG_LEVEL_WARNING, "API not running (no valid IPs specified)%s", UNAVAILABLE);
        return;
    }

    // The log settles before the API appears.
    if (!api_sleep(opt_log_interval))
        return;

    int sock = open_listener(opt_api_host, true);
    if (sock < 0)
        return;
    // The loopback and local clients of an IPv6 machine are served too;
    // a machine without IPv6 simply has no second listener.
    int sock6 = opt_api_host == "0.0.0.0" ? open_listener("::", false) : -1;
    {
        std::lock_guard<std::mutex> lock(listen_lock);
        listen_socks = {sock, sock6};
    }
    // A stop asked for while the listener was being opened is not missed.
    if (api_stop_requested) {
        api_cleanup();
        return;
    }

    int port = static_cast<uint16_t>(opt_api_port);
    if (have_allow)
        applog(LOG_LEVEL_WARNING, "API running in IP access mode on port %d (%d)", port, sock);
    else if (opt_api_remote)
        applog(LOG_LEVEL_WARNING, "API running in UNRESTRICTED read access mode on port %d (%d)",
               port, sock);
    else
        applog(LOG_LEVEL_WARNING, "API running in local read access mode on port %d (%d)", port,
               sock);

    api_create_strbufs();

    std::vector<waiting_client> waiting;
    std::vector<pollfd> fds;
    std::array<int, LISTENERS_MAX> listeners{sock, sock6};
    bool failed = false;
    while (!api_stop_requested && !failed) {
        auto now = std::chrono::steady_clock::now();
        int timeout_ms = POLL_MAX_MS;
        fds.clear();
        for (int l : listeners)
            if (l >= 0)
                fds.push_back({l, POLLIN, 0});
        size_t first_client = fds.size();
        for (const waiting_client &c : waiting) {
            fds.push_back({c.sock, POLLIN, 0});
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
            timeout_ms = std::clamp(static_cast<int>(left.count()) + 1, 0, timeout_ms);
        }
        int ready = poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            applog(LOG_LEVEL_ERR, "API failed (%s)%s (%d)", strerror(errno), UNAVAILABLE, sock);
            break;
        }
        if (api_stop_requested)
            break;

        // Clients that have sent (or closed) are served, in the order they
        // were accepted; those past their time are closed unanswered.
        now = std::chrono::steady_clock::now();
        std::vector<waiting_client> still;
        still.reserve(waiting.size());
        for (size_t i = 0; i < waiting.size(); i++) {
            const waiting_client &c = waiting[i];
            short events = ready > 0 ? fds[first_client + i].revents : 0;
            if (events != 0) {
                serve_request(io, c);
                close(c.sock);
            } else if (now >= c.deadline) {
                applog(LOG_LEVEL_DEBUG, "API: recv failed: %s", strerror(EAGAIN));
                close(c.sock);
            } else {
                still.push_back(c);
            }
        }
        waiting.swap(still);

        for (size_t i = 0; i < first_client && ready > 0 && !api_stop_requested; i++)
            if (fds[i].revents != 0 && !accept_client(fds[i].fd, have_allow, waiting))
                failed = true;
    }
    for (const waiting_client &c : waiting)
        close(c.sock);

    api_cleanup();
    applog(LOG_LEVEL_DEBUG, "API: terminating due to: %s",
           api_quit_requested ? "QUIT" : (api_restart_requested ? "RESTART" : "BYE"));
    try {
        if (api_quit_requested)
            std::thread([] { applog(LOG_LEVEL_DEBUG, "API: killing qxminer"); }).detach();
        else if (api_restart_requested)
            std::thread([] {}).detach();
    } catch (const std::system_error &) {
        proper_exit(1);
    }
}

int startup_start_api()
{
    // The port is an unsigned 16-bit number; 0 keeps the API off.
    if (static_cast<uint16_t>(opt_api_port) == 0)
        return 0;
    size_t slot = static_cast<size_t>(total_pools) + 1;
    if (slot >= thr_info.size())
        return 1;
    api_thr_id = static_cast<int>(slot);
    thread_record &record = thr_info[slot];
    record.queue = tq_new();
    if (!record.queue)
        return 1;
    if (thr_info_create(&record, api_thread_entry, nullptr) != 0) {
        applog(LOG_LEVEL_ERR, "api thread create failed");
        return 1;
    }
    record.thread.detach();
    return 0;
}

void api_request_stop()
{
    api_stop_requested = true;
    {
        std::lock_guard<std::mutex> lock(listen_lock);
        for (int sock : listen_socks)
            if (sock >= 0)
                shutdown(sock, SHUT_RDWR);
    }
    while (api_running)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
