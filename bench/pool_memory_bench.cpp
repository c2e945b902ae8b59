// What hostile pool lines cost the daemon in resident memory, for good: a
// pool sends lines at the length limit made of tens of thousands of JSON
// integers (each one a parsed value), and lines longer than the limit,
// which are cut off with their connection. The real stratum thread reads
// them over loopback. Goal: resident memory after ten of each stays within
// 16 MiB of the figure before them (a controller has 512 MB).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/thread.h"
#include "pool/frontend.h"
#include "pool/linebuf.h"
#include "pool/pipeline.h"

namespace
{

constexpr int HOSTILE_LINES = 10;
constexpr double GOAL_MIB = 16;

double resident_mib()
{
    long pages = 0;
    long resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

bool send_all(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads until `lines` newlines came; false when the peer closed.
bool read_lines(int fd, int lines)
{
    char c;
    while (lines > 0) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n <= 0)
            return false;
        if (c == '\n')
            lines--;
    }
    return true;
}

std::string job_line(int job_id)
{
    return "{\"id\":\"Stratum\",\"jsonrpc\":\"2.0\",\"method\":\"job\",\"params\":{\"difficulty\":1,"
           "\"height\":1,\"job_id\":" +
           std::to_string(job_id) + ",\"pre_pow\":\"" + std::string(80, 'a') + "\"}}\n";
}

// A one-connection-at-a-time grin29 pool. Each connection: the login is
// answered, then the next scripted line is sent; a line the client keeps
// is followed by a job naming its number, so the client can be seen to
// have taken it.
struct hostile_pool {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::string accepted_line; // at the limit: read and parsed by the daemon
    std::string cut_line;      // one byte over it: cut off
    std::atomic<int> mode{0};  // 0 accepted lines on one connection, 1 one cut line per connection
    std::thread server;

    hostile_pool()
    {
        // An integer array padded to exactly the limit.
        std::string line = "{\"id\":\"0\",\"result\":[";
        while (line.size() + 5 <= SOCKBUF_LIMIT)
            line += "1,";
        line += "1";
        line.append(SOCKBUF_LIMIT - line.size() - 2, ' ');
        line += "]}";
        accepted_line = line + "\n";
        cut_line = line + " \n";

        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener, 4) != 0)
            return;
        socklen_t len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
        port = ntohs(addr.sin_port);
        server = std::thread([this] { serve(); });
    }

    ~hostile_pool()
    {
        stop = true;
        if (server.joinable())
            server.join();
        close(listener);
    }

    void serve()
    {
        while (!stop) {
            pollfd pfd{listener, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            connections++;
            const std::string login =
                "{\"id\":\"0\",\"jsonrpc\":\"2.0\",\"method\":\"login\",\"result\":\"ok\","
                "\"error\":null}\n";
            const int mode_here = mode;
            if (read_lines(fd, 2) && send_all(fd, login)) {
                if (mode_here == 0) {
                    send_all(fd, job_line(0));
                    for (int i = 1; i <= HOSTILE_LINES && !stop; i++)
                        if (!send_all(fd, accepted_line) || !send_all(fd, job_line(i)))
                            break;
                } else {
                    send_all(fd, cut_line);
                }
                // Hold the connection until the client ends it, or the
                // benchmark moves on to the next kind of line.
                char c;
                while (!stop && mode == mode_here) {
                    pollfd in{fd, POLLIN, 0};
                    if (poll(&in, 1, 50) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0)
                        break;
                }
            }
            close(fd);
        }
    }
};

int job_id_of(pool *p)
{
    std::lock_guard<std::mutex> lock(p->job_lock);
    return p->job_template.job_id.empty() ? -1 : std::stoi(p->job_template.job_id);
}

template <typename Pred> bool within(std::chrono::seconds limit, Pred done)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void BM_HostileLinesResidentMemory(benchmark::State &state)
{
    opt_log_level = LOG_LEVEL_ERR - 1; // quiet: the point is memory, not messages
    opt_fail_pause = 0;                // a cut line's reconnect comes at once
    set_frontend_runtime_type(ALGO_GRIN29);
    hostile_pool server;
    pool *p = add_pool();
    p->rpc_url = "stratum+tcp://127.0.0.1:" + std::to_string(server.port);
    p->rpc_user = "bench";
    p->rpc_pass = "x";
    p->rpc_userpass = "bench:x";
    p->rpc2 = true;
    set_current_pool(p);

    double before = 0, after_parsed = 0, after_cut = 0;
    for (auto _ : state) {
        pool_threads_clear_stop();
        thread_record record;
        record.queue = tq_new();
        tq_push(record.queue.get(), p);
        std::thread stratum(stratum_thread, &record);

        bool ok = within(std::chrono::seconds(30), [&] { return job_id_of(p) == 0; });
        before = resident_mib();
        ok = ok && within(std::chrono::seconds(120), [&] { return job_id_of(p) == HOSTILE_LINES; });
        after_parsed = resident_mib();
        const int seen = server.connections;
        server.mode = 1; // on to one cut line per connection
        ok = ok && within(std::chrono::seconds(120),
                          [&] { return server.connections >= seen + HOSTILE_LINES + 1; });
        after_cut = resident_mib();

        pool_threads_request_stop();
        stratum.join();
        if (!ok) {
            state.SkipWithError("the pool's lines were not all taken");
            break;
        }
    }
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_parsed_MiB"] = after_parsed;
    state.counters["rss_after_cut_MiB"] = after_cut;
    state.counters["growth_MiB"] = std::max(after_parsed, after_cut) - before;
    if (std::max(after_parsed, after_cut) - before > GOAL_MIB)
        state.SkipWithError("resident memory grew by more than 16 MiB");
}
BENCHMARK(BM_HostileLinesResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
