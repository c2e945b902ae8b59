// The API over loopback, one connection per request as monitoring clients
// make them: summary requests per second against a minimal server that only
// accepts, writes and closes (measured in the same run, so the ratio holds
// on any machine), and the 99th percentile of the reply time.
//
// With TALVERN_API_PORT set, the last case queries that port instead: a
// daemon mining on the emulated board (see docs/operators.md, "Monitoring API").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/api.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"

namespace {

constexpr const char *REQUEST = "summary";

int listen_loopback(int *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 100) != 0)
        return -1;
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// One client request: connect, send, read to the end, close. False on error.
bool one_request(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(s, REQUEST, strlen(REQUEST), MSG_NOSIGNAL) > 0;
    char buf[65536];
    size_t got = 0;
    while (ok) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(s);
    return ok && got > 0;
}

void run_clients(benchmark::State &state, int port, double *rate_out)
{
    std::vector<double> micros;
    micros.reserve(100000);
    size_t failed = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!one_request(port))
            failed++;
        micros.push_back(std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - t0)
                             .count());
    }
    std::sort(micros.begin(), micros.end());
    state.SetItemsProcessed(state.iterations());
    if (!micros.empty())
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    state.counters["failed"] = static_cast<double>(failed);
    double total_s = 0;
    for (double m : micros)
        total_s += m / 1e6;
    if (rate_out && total_s > 0)
        *rate_out = static_cast<double>(micros.size()) / total_s;
}

double reference_rate = 0;

// The reference: accept, write a reply of the same size as the API's
// summary, close.
void BM_minimal_server(benchmark::State &state)
{
    int port = 0;
    int ls = listen_loopback(&port);
    std::atomic<bool> stop{false};
    std::string reply(900, 'x');
    reply.push_back('\0');
    std::thread server([&] {
        while (!stop) {
            int c = accept(ls, nullptr, nullptr);
            if (c < 0)
                continue;
            char buf[8192];
            if (recv(c, buf, sizeof buf - 1, 0) >= 0)
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    });
    run_clients(state, port, &reference_rate);
    stop = true;
    shutdown(ls, SHUT_RDWR);
    server.join();
    close(ls);
}

void BM_api_summary(benchmark::State &state)
{
    opt_log_level = LOG_LEVEL_WARNING - 1; // the start-up lines only
    if (pools.empty()) {
        pool *p = add_pool();
        p->rpc_url = "stratum+tcp://127.0.0.1:3333";
        p->rpc_user = std::string("bench");
    }
    int port = 0;
    int probe = listen_loopback(&port); // a free port for the API
    close(probe);
    opt_api_port = port;
    opt_log_interval = 0;
    api_stop_requested = false;
    std::thread server([] { api(0); });
    // The API binds in its own time: wait until it answers.
    for (int i = 0; i < 500 && !one_request(port); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    double rate = 0;
    run_clients(state, port, &rate);
    if (reference_rate > 0)
        state.counters["ratio_to_minimal"] = rate / reference_rate;

    api_request_stop();
    server.join();
}

void BM_api_summary_external(benchmark::State &state)
{
    const char *port = getenv("TALVERN_API_PORT");
    if (!port) {
        state.SkipWithError("TALVERN_API_PORT is not set");
        for (auto _ : state) {
        }
        return;
    }
    double rate = 0;
    run_clients(state, atoi(port), &rate);
    if (reference_rate > 0)
        state.counters["ratio_to_minimal"] = rate / reference_rate;
}

} // namespace

BENCHMARK(BM_minimal_server)->UseRealTime()->MinTime(3);
BENCHMARK(BM_api_summary)->UseRealTime()->MinTime(3);
BENCHMARK(BM_api_summary_external)->UseRealTime()->MinTime(3);
