// The metrics endpoint's HTTP side. libmicrohttpd (Debian's
// libmicrohttpd-dev, also built for armhf) parses the requests and runs
// the connections on its own internal thread; it is the embedded HTTP
// server usually found on such controllers, and it bounds what a client
// can make us hold: connections in all and per address, idle time, and
// the memory of each connection. What is ours is only the decision on each
// request and the text (metrics_text.cpp).
//
// Requests: GET and HEAD of exactly /metrics (no unescaping: "/%6detrics"
// or "/metrics%00" are other paths) get the exposition; other paths 404,
// other methods 405, a request whose line and headers pass 8 KiB 431, a
// request with a body 413. Clients outside the allow list are closed
// without a reply. Nothing here writes to the daemon's records.
#include "api/metrics.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "api/api_access.h"
#include "api/metrics_snapshot.h"
#include "api/metrics_text.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/startup.h"

namespace
{

constexpr const char *CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// The request line and headers a client may send.
constexpr size_t METRICS_REQUEST_MAX = 8192;
// Bounds the library enforces. The memory of a connection holds its
// request head (so more than METRICS_REQUEST_MAX, so that we can answer 431
// ourselves) and its reply head; the reply body is allocated apart.
constexpr unsigned CONNECTION_LIMIT = 64;
constexpr unsigned PER_ADDRESS_LIMIT = 16;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 10;
constexpr size_t CONNECTION_MEMORY = 32 * 1024;

// The running server, null when none; its stop takes it out under the
// lock, so two stops never stop it twice.
std::mutex server_lock;
MHD_Daemon *server = nullptr;
int server_port = 0;
// The allow list of the running server (empty: every client). Written
// before the server starts and after it stopped, read by its thread.
std::vector<ip_access_entry> allow_list;
bool have_allow = false;

MHD_Result admit_client(void *, const sockaddr *address, socklen_t length)
{
    if (!have_allow)
        return MHD_YES;
    std::string client;
    char group = 'R';
    bool ok = api_check_client(address, length, client, group, true, allow_list);
    if (!ok)
        applog(LOG_LEVEL_DEBUG, "Metrics: connection from %s refused", client.c_str());
    return ok ? MHD_YES : MHD_NO;
}

MHD_Result add_length(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    size_t &total = *static_cast<size_t *>(cls);
    total += strlen(key) + (value ? strlen(value) : 0) + 4; // ": " and CR LF
    return MHD_YES;
}

MHD_Result reply(MHD_Connection *connection, unsigned status, const std::string &body,
                 const char *allow = nullptr)
{
    MHD_Response *response = MHD_create_response_from_buffer(
        body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    bool ok = MHD_add_response_header(
                  response, MHD_HTTP_HEADER_CONTENT_TYPE,
                  status == MHD_HTTP_OK ? CONTENT_TYPE : "text/plain; charset=utf-8") == MHD_YES;
    if (allow)
        ok = ok && MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow) == MHD_YES;
    MHD_Result queued = ok ? MHD_queue_response(connection, status, response) : MHD_NO;
    MHD_destroy_response(response);
    return queued;
}

// Called once the request head is in; every answer is given at this first
// call, before any body is read.
MHD_Result handle_request(void *, MHD_Connection *connection, const char *url, const char *method,
                          const char *, const char *, size_t *, void **)
{
    size_t head = strlen(method) + strlen(url) + 12; // spaces, version, CR LF
    MHD_get_connection_values(connection, MHD_HEADER_KIND, add_length, &head);
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_length, &head);
    if (head > METRICS_REQUEST_MAX)
        return reply(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                     "request head over 8 KiB\n");
    bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    if (!get && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", "GET, HEAD");
    if (strcmp(url, "/metrics") != 0)
        return reply(connection, MHD_HTTP_NOT_FOUND, "not found; try /metrics\n");
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                    MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
        (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
         strcmp(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                            MHD_HTTP_HEADER_CONTENT_LENGTH),
                "0") != 0))
        return reply(connection, MHD_HTTP_CONTENT_TOO_LARGE, "no request body is taken\n");

    std::string text;
    metrics_format(metrics_collect(), text);
    return reply(connection, MHD_HTTP_OK, text);
}

// The path is compared as sent: an unescaped path could hide a NUL byte or
// turn into /metrics from another spelling.
size_t keep_escapes(void *, MHD_Connection *, char *text)
{
    return strlen(text);
}

void log_library(void *, const char *format, va_list args)
{
    if (!log_enabled(LOG_LEVEL_DEBUG))
        return;
    std::string text(256, '\0');
    int n = vsnprintf(text.data(), text.size(), format, args);
    if (n < 0)
        return;
    text.resize(std::min(static_cast<size_t>(n), text.size() - 1));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    applog(LOG_LEVEL_DEBUG, "Metrics: %s", text.c_str());
}

// The listening address: IPv4 or IPv6 numeric text, port in host order.
bool make_address(const char *host, int port, sockaddr_storage &out, bool &ipv6)
{
    out = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        ipv6 = true;
        return true;
    }
    return false;
}

void stop_at_exit()
{
    metrics_stop();
}

} // namespace

bool metrics_start(const char *host, int port, const char *allow)
{
    std::lock_guard<std::mutex> lock(server_lock);
    if (server)
        return false;
    // Without an address only this machine is served; an allow list names
    // the clients, so it opens every address to them.
    have_allow = allow && *allow;
    const char *bind_host = host && *host ? host : (have_allow ? "0.0.0.0" : "127.0.0.1");
    std::string where = std::string(bind_host) + ":" + std::to_string(port);
    allow_list.clear();
    if (have_allow && api_parse_allow_list(allow, allow_list) == 0) {
        applog(LOG_LEVEL_ERR, "Metrics: no valid address in the allow list '%s', not serving",
               allow);
        return false;
    }
    sockaddr_storage address;
    bool ipv6 = false;
    if (!make_address(bind_host, port, address, ipv6)) {
        applog(LOG_LEVEL_ERR, "Metrics: invalid address %s, not serving", bind_host);
        return false;
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG;
    if (ipv6)
        flags |= MHD_USE_IPv6;
    server = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), admit_client, nullptr, handle_request, nullptr,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&address),
        MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        PER_ADDRESS_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_LISTENING_ADDRESS_REUSE,
        1u, MHD_OPTION_UNESCAPE_CALLBACK, keep_escapes, nullptr, MHD_OPTION_EXTERNAL_LOGGER,
        log_library, nullptr, MHD_OPTION_END);
    if (!server) {
        applog(LOG_LEVEL_ERR, "Metrics: cannot listen on %s, not serving", where.c_str());
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(server, MHD_DAEMON_INFO_BIND_PORT);
    server_port = info ? info->port : port;
    applog(LOG_LEVEL_NOTICE, "Metrics: serving /metrics on %s:%d%s", bind_host, server_port,
           have_allow ? " for the allow list" : "");
    return true;
}

int startup_start_metrics()
{
    if (opt_metrics_port <= 0)
        return 0;
    if (metrics_start(opt_metrics_host.c_str(), opt_metrics_port, opt_metrics_allow.c_str()))
        set_exit_step(stop_at_exit);
    return 0;
}

void metrics_stop()
{
    MHD_Daemon *running;
    {
        std::lock_guard<std::mutex> lock(server_lock);
        running = server;
        server = nullptr;
        server_port = 0;
    }
    // Outside the lock: the stop joins the server's thread.
    if (running)
        MHD_stop_daemon(running);
}

int metrics_listening_port()
{
    std::lock_guard<std::mutex> lock(server_lock);
    return server_port;
}
