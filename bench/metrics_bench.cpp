// The metrics endpoint with the largest machine the emulator models, four
// chains of 256 chips: the time to format the exposition from a snapshot,
// and a whole scrape over loopback (copying the figures out of the
// daemon's records, formatting, HTTP), with the reply size as a counter.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "api/metrics.h"
#include "api/metrics_text.h"
#include "backend/runtime.h"
#include "core/pool.h"
#include "monitor/monitor_status.h"

namespace
{

// Times one metrics reply at two depths. The format benchmark builds a snapshot by hand and times
// only turning it into text, while the scrape benchmark fills the daemon's own records, starts the
// real server and times whole HTTP requests from a fresh client socket. The records must be filled
// before the server is asked for anything. Both report the size of the last reply, so a time can
// be read against the bytes produced.
constexpr int CHAINS = 4;
constexpr int CHIPS = 256;

metrics_snapshot large_snapshot()
{
    metrics_snapshot s;
    s.version = "1.0.0";
    s.algorithm = "grin29";
    for (int c = 0; c < CHAINS; c++) {
        metrics_chain chain;
        chain.chain = c;
        chain.chips = chain.chips_detected = chain.chips_alive = CHIPS;
        chain.chip.resize(CHIPS);
        for (int i = 0; i < CHIPS; i++) {
            chain.chip[static_cast<size_t>(i)].alive = true;
            // Chips numbered MONITOR_MAX_CHIPS and up are marked as having no temperature,
            // although the figures below are set for them too.
            chain.chip[static_cast<size_t>(i)].has_temperature = i < MONITOR_MAX_CHIPS;
            chain.chip[static_cast<size_t>(i)].temp_local = 55.25f;
            chain.chip[static_cast<size_t>(i)].temp_remote = 71.5f;
        }
        s.chains.push_back(chain);
    }
    s.fan_rpm = {6000, 5880};
    for (int p = 0; p < 3; p++) {
        metrics_pool pool;
        pool.index = p;
        pool.url = "stratum+tcp://pool" + std::to_string(p) + ".example.com:3333";
        s.pools.push_back(pool);
    }
    s.process = metrics_read_process();
    return s;
}

void BM_MetricsFormat(benchmark::State &state)
{
    metrics_snapshot s = large_snapshot();
    size_t bytes = 0;
    for (auto _ : state) {
        // A new string each pass, so the cost of growing it is part of the measured time.
        std::string text;
        metrics_format(s, text);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsFormat)->Unit(benchmark::kMicrosecond);

// The daemon's records of a four-chain, 256-chip machine, made once.
void make_machine()
{
    // The library may call a benchmark function several times while it settles on an iteration
    // count; without this flag each call would add three more pools.
    static bool made = false;
    if (made)
        return;
    made = true;
    for (int c = 0; c < CHAINS; c++) {
        backend_runtime *rt = runtime_ctrl(1);
        rt->device_id = c;
        rt->chip_num = CHIPS;
        rt->detected_chip_num = CHIPS;
        // One bit per chip: 256 / 32 = 8 words, each filled with ones below.
        rt->chip_bitmask = std::make_unique<std::atomic<uint32_t>[]>(CHIPS / 32);
        for (int w = 0; w < CHIPS / 32; w++)
            rt->chip_bitmask[static_cast<size_t>(w)] = 0xFFFFFFFFu;
        // Stored after the chip fields with release order, so a thread that sees the flag through
        // an acquire load also sees them.
        rt->mining.store(1, std::memory_order_release);
        monitor_status_update(c, [](monitor_status &st) {
            st.temp_count = CHIPS;
            st.temp_local.fill(55.25f);
            st.temp_remote.fill(71.5f);
        });
    }
    for (int p = 0; p < 3; p++)
        add_pool()->rpc_url = "stratum+tcp://pool" + std::to_string(p) + ".example.com:3333";
}

// One GET /metrics over a fresh connection; the body size, 0 on error.
size_t one_scrape(int port, std::string &buf)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const char request[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(s, request, sizeof request - 1, MSG_NOSIGNAL) > 0;
    buf.clear();
    char chunk[65536];
    // Reads until the peer closes, which the request's Connection: close asks for; the
    // Content-Length is not parsed.
    for (ssize_t n; ok && (n = recv(s, chunk, sizeof chunk, 0)) > 0;)
        buf.append(chunk, static_cast<size_t>(n));
    close(s);
    size_t body = buf.find("\r\n\r\n");
    // With the blank line found at offset 100 of a 1000-byte reply, the body is 1000 - 100 - 4 =
    // 896 bytes.
    return ok && buf.rfind("HTTP/1.1 200 ", 0) == 0 && body != std::string::npos
               ? buf.size() - body - 4
               : 0;
}

void BM_MetricsScrape(benchmark::State &state)
{
    make_machine();
    if (!metrics_start("127.0.0.1", 0, "")) {
        state.SkipWithError("the metrics server did not start");
        return;
    }
    int port = metrics_listening_port();
    std::string buf;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = one_scrape(port, buf);
        if (bytes == 0) {
            // Leaves the loop rather than the function, so the server is still stopped below.
            state.SkipWithError("a scrape failed");
            break;
        }
    }
    metrics_stop();
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// The client spends time blocked in recv, which its CPU time would not show.
BENCHMARK(BM_MetricsScrape)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
