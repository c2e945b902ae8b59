// What the host check of one vbk or ae answer costs over the bare hash it is
// built on: check_nonce_vbk (header rebuilt from the work-id table, vBlake,
// grading) against vblake_hash alone, and check_nonce_ae (BLAKE2b-256 of the
// 168-byte block, grading) against libb2's blake2b alone. Both sides run in
// alternating batches inside one benchmark, so noisy neighbours hit them
// alike, and on the thread's own CPU clock, so time spent waiting for a
// core on a busy machine is not counted; "overhead" is the check's time per
// answer over the bare hash's, minus one (goal: at most 0.20).
#include <benchmark/benchmark.h>
#include <blake2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "backend/check_nonce.h"
#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vblake.h"
#include "common/general/byte_order.h"

namespace
{

// The calling thread's CPU time.
struct bench_clock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<bench_clock>;
    static time_point now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
    }
};
constexpr int batch = 2000;
constexpr size_t ae_block = 168;
constexpr size_t ae_digest = 32;

template <typename Bare, typename Check>
void alternate(benchmark::State &state, Bare bare, Check check)
{
    double bare_seconds = 0;
    double check_seconds = 0;
    uint32_t nonce = 0;
    for (auto _ : state) {
        auto t0 = bench_clock::now();
        for (int i = 0; i < batch; ++i)
            bare(nonce++);
        auto t1 = bench_clock::now();
        for (int i = 0; i < batch; ++i)
            check(nonce++);
        auto t2 = bench_clock::now();
        double b = std::chrono::duration<double>(t1 - t0).count();
        double c = std::chrono::duration<double>(t2 - t1).count();
        bare_seconds += b;
        check_seconds += c;
        state.SetIterationTime(b + c);
    }
    const double n = static_cast<double>(state.iterations()) * batch;
    if (n > 0 && bare_seconds > 0) {
        state.counters["hash_ns"] = bare_seconds / n * 1e9;
        state.counters["check_ns"] = check_seconds / n * 1e9;
        state.counters["overhead"] = check_seconds / bare_seconds - 1.0;
    }
}

void BM_check_nonce_vbk(benchmark::State &state)
{
    backend_runtime rt{};
    global_idx_init_vbk(&rt);
    work_id_table_vbk &table = *work_ids_vbk(&rt);
    for (size_t s = 0; s < table.header.size(); ++s)
        for (size_t i = 0; i < table.header[s].size(); ++i)
            table.header[s][i] = static_cast<uint8_t>(s * 7 + i * 29 + 3);
    table.target_bits.fill(30);
    std::array<uint8_t, VBLAKE_INPUT_SIZE> header = table.header[5];
    std::array<uint8_t, VBLAKE_OUTPUT_SIZE> out{};
    ans_vbk ans{};
    ans.chip_diff = 27;
    int sink = 0;
    alternate(
        state,
        [&](uint32_t nonce) {
            store_be32(&header[60], nonce);
            vblake_hash(out.data(), header.data());
            benchmark::DoNotOptimize(out);
        },
        [&](uint32_t nonce) {
            ans.nonce = nonce;
            ans.work_slot = static_cast<uint8_t>(nonce);
            sink += check_nonce_vbk(&rt, &ans);
            benchmark::DoNotOptimize(sink);
        });
    global_idx_free_vbk(&rt);
}
BENCHMARK(BM_check_nonce_vbk)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_check_nonce_ae(benchmark::State &state)
{
    backend_runtime rt{};
    global_idx_init_ae(&rt);
    work_id_table_ae &table = *work_ids_ae(&rt);
    table.target_bits.fill(30);
    ans_ae ans{};
    for (size_t i = 0; i < ans.result_data.size(); ++i)
        ans.result_data[i] = static_cast<uint8_t>(i * 29 + 3);
    ans.chip_diff = 27;
    std::array<uint8_t, ae_block> block = ans.result_data;
    std::array<uint8_t, ae_digest> out{};
    int sink = 0;
    alternate(
        state,
        [&](uint32_t nonce) {
            store_le32(&block[80], nonce);
            blake2b(out.data(), block.data(), nullptr, ae_digest, ae_block, 0);
            benchmark::DoNotOptimize(out);
        },
        [&](uint32_t nonce) {
            store_le32(&ans.result_data[80], nonce);
            ans.work_slot = static_cast<uint8_t>(nonce);
            sink += check_nonce_ae(&rt, &ans);
            benchmark::DoNotOptimize(sink);
        });
    global_idx_free_ae(&rt);
}
BENCHMARK(BM_check_nonce_ae)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
