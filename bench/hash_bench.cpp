// Host-side hashing costs: vBlake per vbk header against libb2's BLAKE2b on
// one block (the reference the vBlake goal is stated against), and the
// line checksums.
#include <benchmark/benchmark.h>
#include <blake2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backend/crc.h"
#include "backend/vblake.h"

namespace
{

constexpr size_t blake2b_block = 64;
constexpr size_t blake2b_digest = 64;

std::array<uint8_t, VBLAKE_INPUT_SIZE> sample_header()
{
    std::array<uint8_t, VBLAKE_INPUT_SIZE> h{};
    for (size_t i = 0; i < h.size(); ++i)
        h[i] = static_cast<uint8_t>(i * 29 + 3);
    return h;
}

// The nonce goes where the host check puts it, in the last 4 bytes, so each
// call hashes a fresh header as it does while mining.
inline void set_nonce(uint8_t *header, uint32_t nonce)
{
    std::memcpy(header + VBLAKE_INPUT_SIZE - 4, &nonce, sizeof nonce);
}

void BM_vblake(benchmark::State &state)
{
    auto header = sample_header();
    std::array<uint8_t, VBLAKE_OUTPUT_SIZE> out{};
    uint32_t nonce = 0;
    for (auto _ : state) {
        set_nonce(header.data(), nonce++);
        vblake_hash(out.data(), header.data());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * VBLAKE_INPUT_SIZE);
}
BENCHMARK(BM_vblake);

void BM_blake2b(benchmark::State &state)
{
    auto block = sample_header();
    std::array<uint8_t, blake2b_digest> out{};
    uint32_t nonce = 0;
    for (auto _ : state) {
        set_nonce(block.data(), nonce++);
        blake2b(out.data(), block.data(), nullptr, blake2b_digest, blake2b_block, 0);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * blake2b_block);
}
BENCHMARK(BM_blake2b);

// Both hashes timed in alternating batches inside one benchmark, so clock
// changes and noisy neighbours hit them alike; "ratio" is vBlake's time per
// hash over BLAKE2b's (goal: at most 1.5).
void BM_vblake_ratio(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    constexpr int batch = 2000;
    auto header = sample_header();
    std::array<uint8_t, VBLAKE_OUTPUT_SIZE> vb_out{};
    std::array<uint8_t, blake2b_digest> b2_out{};
    uint32_t nonce = 0;
    double vblake_seconds = 0;
    double blake2b_seconds = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            set_nonce(header.data(), nonce++);
            vblake_hash(vb_out.data(), header.data());
            benchmark::DoNotOptimize(vb_out);
        }
        auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) {
            set_nonce(header.data(), nonce++);
            blake2b(b2_out.data(), header.data(), nullptr, blake2b_digest, blake2b_block, 0);
            benchmark::DoNotOptimize(b2_out);
        }
        auto t2 = clock::now();
        double vb = std::chrono::duration<double>(t1 - t0).count();
        double b2 = std::chrono::duration<double>(t2 - t1).count();
        vblake_seconds += vb;
        blake2b_seconds += b2;
        state.SetIterationTime(vb + b2);
    }
    const double hashes = static_cast<double>(state.iterations()) * batch;
    if (hashes > 0 && blake2b_seconds > 0) {
        state.counters["vblake_ns"] = vblake_seconds / hashes * 1e9;
        state.counters["blake2b_ns"] = blake2b_seconds / hashes * 1e9;
        state.counters["ratio"] = vblake_seconds / blake2b_seconds;
    }
}
BENCHMARK(BM_vblake_ratio)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

// A work packet (253 bytes) and a large buffer, for the table loop's
// steady-state throughput.
void BM_crc16(benchmark::State &state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(data.data());
        uint16_t crc = QX_CRC16(data.data(), data.size());
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc16)->Arg(253)->Arg(1 << 20);

// One chip register reply check: 59 bits.
void BM_crc5_reply(benchmark::State &state)
{
    std::array<uint8_t, 8> reply = {0x08, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x00};
    for (auto _ : state) {
        benchmark::DoNotOptimize(reply.data());
        uint8_t crc = QX_CRC5(reply.data(), 59);
        benchmark::DoNotOptimize(crc);
    }
}
BENCHMARK(BM_crc5_reply);

} // namespace
