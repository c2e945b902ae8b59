// Hand-over cost of the queues: one element goes to a second thread over one
// queue and comes back over another, as a backend thread and its reader do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <thread>

#include "common/general/dependences/pipe/queue.h"

namespace {

constexpr uint64_t stop_word = std::numeric_limits<uint64_t>::max();

void BM_QueueRoundTrip(benchmark::State &state)
{
    queue_t *ping = queue_new(sizeof(uint64_t), 0);
    queue_t *pong = queue_new(sizeof(uint64_t), 0);
    std::thread echo([ping, pong] {
        for (;;) {
            uint64_t word = 0;
            queue_dequeue(ping, &word, 1);
            if (word == stop_word)
                return;
            queue_enqueue(pong, &word, 1);
        }
    });

    uint64_t sent = 0;
    for (auto _ : state) {
        ++sent;
        queue_enqueue(ping, &sent, 1);
        uint64_t back = 0;
        queue_dequeue(pong, &back, 1);
        if (back != sent) {
            state.SkipWithError("round trip returned another element");
            break;
        }
    }

    queue_enqueue(ping, &stop_word, 1);
    echo.join();
    queue_free(ping);
    queue_free(pong);
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// The caller spends the round trip asleep, so only wall time means anything.
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

} // namespace
