// The TLS form of the pool line layer (the beam dialect's): handshake with
// certificate and host checks, and lines read in slices.
#include "pool/transport_tls.h"

#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "pool/linebuf.h"
#include "pool/transport.h"

namespace
{

// Longest a single read may hold the connection's lock when a record is
// only partly there.
constexpr std::chrono::milliseconds TLS_READ_SLICE{100};

// The library's text for the oldest queued error, at most 128 characters
// as the messages show it; the queue is emptied.
std::string tls_error_text()
{
    char text[129] = {};
    unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

bool is_ip_literal(const std::string &host)
{
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Bounds each blocking socket operation inside the TLS library, so that a
// peer that goes quiet mid-record or mid-handshake cannot hold the thread.
void set_socket_timeouts(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void set_receive_timeout(int fd, std::chrono::milliseconds rest)
{
    timeval tv{static_cast<time_t>(rest.count() / 1000),
               static_cast<suseconds_t>(rest.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

} // namespace

bool stratum_tls_context_create(pool *p)
{
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1)
        return false;
    if (p->ssl_ctx)
        return true;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        applog(LOG_LEVEL_ERR, "Create SSL Context error: %s", tls_error_text().c_str());
        return false;
    }
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        applog(LOG_LEVEL_ERR, "Create SSL Context error: %s", tls_error_text().c_str());
        SSL_CTX_free(ctx);
        return false;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    p->ssl_ctx = {ctx, SSL_CTX_free};
    return true;
}

bool stratum_tls_handshake(pool *p)
{
    if (!p->ssl_ctx)
        return false;
    std::optional<std::string> host = stratum_url_host(p);
    if (!host)
        return false;

    // The connection becomes the pool's only once established: until then
    // no submission can write into a half-done handshake.
    std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(p->ssl_ctx.get()), SSL_free);
    if (!ssl)
        return false;
    set_socket_timeouts(p->sock, stratum_recv_line_limit_s.load());

    bool configured = SSL_set_fd(ssl.get(), p->sock) == 1;
    if (is_ip_literal(*host)) {
        // No server name indication for an address; the certificate must
        // name the address itself.
        configured = configured &&
                     X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host->c_str()) == 1;
    } else {
        configured = configured && SSL_set_tlsext_host_name(ssl.get(), host->c_str()) == 1 &&
                     SSL_set1_host(ssl.get(), host->c_str()) == 1;
    }
    if (!configured || SSL_connect(ssl.get()) != 1) {
        std::string text = tls_error_text();
        long verify = SSL_get_verify_result(ssl.get());
        if (verify != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(verify);
            text += ")";
        }
        applog(LOG_LEVEL_ERR, "SSL connect, %s", text.c_str());
        return false;
    }
    applog(LOG_LEVEL_NOTICE, "Connected with %s encryption", SSL_get_cipher_name(ssl.get()));
    std::lock_guard<std::mutex> lock(p->sock_lock);
    p->ssl = {ssl.release(), SSL_free};
    return true;
}

bool stratum_connect_beam(pool *p)
{
    return stratum_connect(p) && stratum_tls_context_create(p) && stratum_tls_handshake(p);
}

bool send_line_ssl(ssl_st *ssl, const char *text)
{
    std::string data(text);
    data.push_back('\n');
    size_t written = 0;
    while (written < data.size()) {
        size_t rest = std::min<size_t>(data.size() - written, INT_MAX);
        int ret = ssl ? SSL_write(ssl, data.data() + written, static_cast<int>(rest)) : -1;
        if (ret == 0) {
            applog(LOG_LEVEL_ERR, "send_line_beam, ret = 0");
            break;
        }
        if (ret < 0) {
            applog(LOG_LEVEL_ERR, "send_line_beam, ret < 0");
            ERR_clear_error();
            break;
        }
        written += static_cast<size_t>(ret);
    }
    if (written < data.size()) {
        // A write that failed (its time-out ran out, or the peer went) may
        // have put part of a record on the wire, and the library takes no
        // other data after it: a resend would corrupt the stream. The
        // connection is shut down instead; the stratum thread reconnects.
        if (ssl && SSL_get_fd(ssl) >= 0)
            shutdown(SSL_get_fd(ssl), SHUT_RDWR);
        return false;
    }
    applog(LOG_LEVEL_NOTICE, "send_line_beam success");
    return true;
}

bool stratum_send_line_ssl(pool *p, const char *text)
{
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", text);
    std::lock_guard<std::mutex> lock(p->sock_lock);
    return send_line_ssl(p->ssl.get(), text);
}

bool stratum_send_share_line_ssl(pool *p, const char *text)
{
    std::lock_guard<std::mutex> lock(p->sock_lock);
    if (!p->logged_in)
        return false;
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", text);
    return send_line_ssl(p->ssl.get(), text);
}

std::optional<std::string> stratum_recv_line_ssl(pool *p)
{
    bool ran_out = false;
    if (!sockbuf_has_line(p->sockbuf)) {
        using clock = std::chrono::steady_clock;
        const auto limit = std::chrono::seconds(stratum_recv_line_limit_s.load());
        const auto start = clock::now();
        for (;;) {
            auto rest =
                std::chrono::ceil<std::chrono::milliseconds>(limit - (clock::now() - start));
            if (rest.count() <= 0) {
                ran_out = true;
                break;
            }
            // A TLS connection is not to be used by two threads at once, and
            // submissions write to it from another thread: every library call
            // on it holds sock_lock. The lock is never held while waiting for
            // the pool, only for reads that find data (or time out quickly).
            bool pending;
            {
                std::lock_guard<std::mutex> lock(p->sock_lock);
                if (!p->ssl) {
                    applog(LOG_LEVEL_ERR, "%s failed, n = %zd", "stratum_recv_line_ssl",
                           static_cast<ssize_t>(-1));
                    return std::nullopt;
                }
                pending = SSL_pending(p->ssl.get()) > 0;
            }
            if (!pending) {
                pollfd fds[2] = {{p->sock, POLLIN, 0}, {pool_threads_wake_fd(), POLLIN, 0}};
                int r = poll(fds, 2, static_cast<int>(std::min<long>(rest.count(), INT_MAX)));
                if (fds[1].revents != 0)
                    return std::nullopt;
                if (r == 0) {
                    ran_out = true;
                    break;
                }
            }
            // Only the bytes received are appended: the chunk needs no clearing.
            char chunk[RECV_CHUNK_MAX];
            int n;
            int err = SSL_ERROR_NONE;
            {
                std::lock_guard<std::mutex> lock(p->sock_lock);
                set_receive_timeout(p->sock,
                                    std::min<std::chrono::milliseconds>(rest, TLS_READ_SLICE));
                n = SSL_read(p->ssl.get(), chunk, static_cast<int>(RECV_CHUNK_MAX));
                if (n <= 0)
                    err = SSL_get_error(p->ssl.get(), n);
            }
            if (n <= 0) {
                ERR_clear_error();
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                    // Handshake records only, or a record not complete yet:
                    // the library keeps what it has; wait again.
                    continue;
                }
                applog(LOG_LEVEL_ERR, "%s failed, n = %zd", "stratum_recv_line_ssl",
                       static_cast<ssize_t>(n));
                return std::nullopt;
            }
            size_t scan_from = p->sockbuf.size();
            stratum_buffer_append(p, std::string_view(chunk, static_cast<size_t>(n)));
            scan_from = std::min(scan_from, p->sockbuf.size());
            if (stratum_line_too_long(p)) {
                applog(LOG_LEVEL_ERR, "%s failed, n = %zd", "stratum_recv_line_ssl",
                       static_cast<ssize_t>(n));
                return std::nullopt;
            }
            if (p->sockbuf.find('\n', scan_from) != std::string::npos)
                break;
        }
    }
    return stratum_take_line(p, ran_out);
}
