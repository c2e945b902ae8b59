// Heartbeat stamps of the mining path (see liveness.h). A stamp is one
// relaxed atomic store of the steady clock, cheap enough for every round of
// a receive loop; a reader compares the stamps against its own clock.
#include "core/liveness.h"

#include <atomic>
#include <cstdio>
#include <memory>

namespace
{

using steady = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch())
        .count();
}

// Never stamped: 0, which every reader takes as too old.
std::atomic<int64_t> generator_stamp{0};
// Written once by liveness_init before the chain threads start, published to
// them through chain_count (release/acquire); never freed, because detached
// threads may stamp until the process ends.
std::atomic<int64_t> *chain_stamps = nullptr;
std::atomic<int> chain_count{0};

void describe(std::string *out, const char *what, int64_t stamp, int64_t now)
{
    if (!out)
        return;
    char text[96];
    if (stamp == 0)
        snprintf(text, sizeof text, "%s never ran", what);
    else
        snprintf(text, sizeof text, "%s last ran %.1f s ago", what,
                 static_cast<double>(now - stamp) / 1e9);
    if (!out->empty())
        out->append(", ");
    out->append(text);
}

} // namespace

void liveness_init(int chains)
{
    if (chains <= 0 || chain_count.load(std::memory_order_acquire) != 0)
        return;
    // Released on purpose: no exit path may free what a thread still stamps.
    chain_stamps = std::make_unique<std::atomic<int64_t>[]>(static_cast<size_t>(chains)).release();
    chain_count.store(chains, std::memory_order_release);
}

void liveness_stamp_generator()
{
    generator_stamp.store(now_ns(), std::memory_order_relaxed);
}

void liveness_stamp_chain(int chain)
{
    if (chain < 0 || chain >= chain_count.load(std::memory_order_acquire))
        return;
    chain_stamps[chain].store(now_ns(), std::memory_order_relaxed);
}

bool liveness_recent(steady::duration max_age, std::string *stale)
{
    const int64_t now = now_ns();
    const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
    bool recent = true;
    if (const int64_t s = generator_stamp.load(std::memory_order_relaxed);
        s == 0 || now - s > limit) {
        recent = false;
        describe(stale, "the work generator", s, now);
    }
    const int chains = chain_count.load(std::memory_order_acquire);
    for (int k = 0; k < chains; k++) {
        const int64_t s = chain_stamps[k].load(std::memory_order_relaxed);
        if (s == 0 || now - s > limit) {
            recent = false;
            char what[48];
            snprintf(what, sizeof what, "chain %d's receive loop", k);
            describe(stale, what, s, now);
        }
    }
    return recent;
}
