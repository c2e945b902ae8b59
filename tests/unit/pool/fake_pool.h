// A small scripted pool server for the pool-side tests: listens on a free
// loopback port, runs a handler per accepted connection (optionally over
// TLS) and stops everything it started when destroyed.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_pool {

using namespace std::chrono_literals;

// Generous upper bounds for things that happen promptly; tests never wait
// them out unless something is broken.
inline constexpr auto PROMPTLY = 10s;

class fake_conn
{
  public:
    fake_conn(int fd, SSL *ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}

    // The next line without its line feed (a CR before it stays), or
    // nullopt when the peer closed, the server stops or `timeout` passes.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = PROMPTLY)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            if (!fill(deadline))
                return std::nullopt;
        }
    }

    // Whether the peer sends nothing (and keeps the connection) for `quiet`.
    bool stays_quiet(std::chrono::milliseconds quiet)
    {
        if (!buf_.empty())
            return false;
        return !fill(std::chrono::steady_clock::now() + quiet) && !closed_ && !stopped_;
    }

    bool send(std::string_view data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            ssize_t n =
                ssl_ ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                     : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    bool peer_closed() const { return closed_; }
    // The server is shutting down: handlers return.
    bool stopped() const { return stopped_; }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (closed_ || stopped_)
            return false;
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            int ready = poll(fds, 2, static_cast<int>(left.count()));
            if (ready > 0 && fds[1].revents)
                stopped_ = true;
            if (ready <= 0 || stopped_)
                return false;
        }
        char chunk[65536];
        ssize_t n =
            ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (ssl_ && SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_WANT_READ)
                return true;
            closed_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    SSL *ssl_;
    int stop_fd_;
    std::string buf_;
    bool closed_ = false;
    bool stopped_ = false;
};

class fake_pool
{
  public:
    using handler = std::function<void(fake_conn &)>;

    explicit fake_pool(handler h, SSL_CTX *tls = nullptr) : handler_(std::move(h)), tls_(tls)
    {
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~fake_pool()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = write(stop_fd_, &one, sizeof one);
        acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            conns.swap(conn_threads_);
        }
        for (auto &t : conns)
            t.join();
        close(listen_fd_);
        close(stop_fd_);
    }

    fake_pool(const fake_pool &) = delete;
    fake_pool &operator=(const fake_pool &) = delete;

    uint16_t port() const { return port_; }
    std::string url(const std::string &host = "127.0.0.1") const
    {
        return "stratum+tcp://" + host + ":" + std::to_string(port_);
    }
    int accepted() const { return accepted_.load(); }

    // Waits until `n` connections were accepted; false after PROMPTLY.
    bool wait_accepted(int n, std::chrono::milliseconds limit = PROMPTLY)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return accepted_.load() >= n; });
    }

    // Waits until the handlers of `n` connections have returned; after
    // that, whatever they wrote may be read without a lock.
    // Polls: under AddressSanitizer a timed wait on the condition variable
    // can miss the notification and sleep out its whole limit.
    bool wait_served(int n, std::chrono::milliseconds limit = PROMPTLY)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (served_ >= n)
                    return true;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // TLS handshakes the server saw fail (the client refused the peer).
    int failed_handshakes() const { return failed_handshakes_.load(); }
    bool wait_failed_handshakes(int n, std::chrono::milliseconds limit = PROMPTLY)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return failed_handshakes_.load() >= n; });
    }

  private:
    void accept_loop()
    {
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            conn_threads_.emplace_back([this, fd] { serve(fd); });
            accepted_++;
            cond_.notify_all();
        }
    }

    void serve(int fd)
    {
        SSL *ssl = nullptr;
        if (tls_) {
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssl = SSL_new(tls_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                close(fd);
                std::lock_guard<std::mutex> lock(mutex_);
                failed_handshakes_++;
                cond_.notify_all();
                return;
            }
        }
        {
            fake_conn conn(fd, ssl, stop_fd_);
            handler_(conn);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            served_++;
        }
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }

    handler handler_;
    SSL_CTX *tls_;
    int stop_fd_ = -1;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::thread> conn_threads_;
    std::atomic<int> accepted_{0};
    std::atomic<int> failed_handshakes_{0};
    int served_ = 0; // guarded by mutex_
};

// Waits until `done` holds, polling; false after `limit`.
template <typename Pred> bool eventually(Pred done, std::chrono::milliseconds limit = PROMPTLY)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace test_pool
