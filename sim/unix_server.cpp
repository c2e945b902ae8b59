// A Unix-domain stream listener with one thread per connection, shared by the
// register bus and the control socket.
#include "sim/unix_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "sim/sim_log.h"

struct unix_connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
};

struct unix_server {
    std::string path;
    int listen_fd = -1;
    bool bound = false;     // the path is ours to remove only once our bind made it
    int wake[2] = {-1, -1}; // a byte on wake[1] ends the accept loop
    unix_connection_fn serve = nullptr;
    void *context = nullptr;
    std::thread acceptor;
    std::mutex lock; // connections
    std::list<unix_connection> connections;
};

namespace
{

bool make_address(const std::string &path, sockaddr_un *addr, std::string *error)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        *error = "socket path too long: " + path;
        return false;
    }
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// A socket file that nobody accepts on any more is left over from an
// earlier run and may be replaced.
bool someone_serves(const sockaddr_un &addr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool live = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return live;
}

// Joins the threads of finished connections and closes their descriptors.
void reap(unix_server &server, bool all)
{
    std::list<unix_connection> finished;
    {
        std::lock_guard<std::mutex> lock(server.lock);
        for (auto it = server.connections.begin(); it != server.connections.end();) {
            auto next = std::next(it);
            if (all || it->done.load())
                finished.splice(finished.end(), server.connections, it);
            it = next;
        }
    }
    for (unix_connection &c : finished) {
        if (all)
            shutdown(c.fd, SHUT_RDWR);
        c.thread.join();
        close(c.fd);
    }
}

void accept_loop(unix_server *server)
{
    for (;;) {
        pollfd fds[2] = {{server->listen_fd, POLLIN, 0}, {server->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            sim_log("poll on %s failed: %s", server->path.c_str(), strerror(errno));
            return;
        }
        if (fds[1].revents)
            return;
        int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) // let descriptors come free
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        reap(*server, false);
        std::lock_guard<std::mutex> lock(server->lock);
        unix_connection &c = server->connections.emplace_back();
        c.fd = fd;
        // The peer sees the end at once; the descriptor itself is closed
        // only after the join, so its number cannot be reused under a
        // shutdown from unix_server_stop.
        c.thread = std::thread([server, &c] {
            server->serve(c.fd, server->context);
            shutdown(c.fd, SHUT_RDWR);
            c.done.store(true);
        });
    }
}

} // namespace

unix_server_handle unix_server_start(const std::string &path, unix_connection_fn serve,
                                     void *context, std::string *error)
{
    sockaddr_un addr;
    if (!make_address(path, &addr, error))
        return nullptr;
    if (someone_serves(addr)) {
        *error = "another emulator serves " + path;
        return nullptr;
    }
    unlink(path.c_str());

    unix_server_handle server(std::make_unique<unix_server>().release());
    server->path = path;
    server->serve = serve;
    server->context = context;
    server->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listen_fd >= 0)
        server->bound =
            bind(server->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (!server->bound || listen(server->listen_fd, 16) != 0 ||
        pipe2(server->wake, O_CLOEXEC) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        return nullptr;
    }
    server->acceptor = std::thread(accept_loop, server.get());
    return server;
}

void unix_server_stop::operator()(unix_server *server) const
{
    if (server->acceptor.joinable()) {
        char byte = 0;
        ssize_t ignored = write(server->wake[1], &byte, 1);
        (void)ignored;
        server->acceptor.join();
    }
    reap(*server, true);
    if (server->listen_fd >= 0)
        close(server->listen_fd);
    if (server->bound)
        unlink(server->path.c_str());
    for (int fd : server->wake)
        if (fd >= 0)
            close(fd);
    std::unique_ptr<unix_server> owned(server);
}
