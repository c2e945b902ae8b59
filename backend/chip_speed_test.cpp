// The chip speed test: each chip's nonce count since the last test, read and
// reset, graded against an eighth of the chain's average into the per-chip status.
#include <cstdio>
#include <vector>

#include "backend/runtime.h"
#include "backend/setup.h"

int chip_speed_test(backend_runtime *rt, uint32_t *status)
{
    const int32_t chips = rt->chip_num;
    if (chips <= 0 || !rt->chip_nonce_count || !rt->chip_bitmask)
        return 0;

    // Take every counter and restart it in one step, so that a nonce counted
    // while the test runs belongs to the next period instead of being lost.
    // A chip missing from the address scan keeps its count: it is graded
    // missing whatever it counted, and its total stays for the record.
    std::vector<uint32_t> counts(static_cast<size_t>(chips));
    uint64_t sum = 0;
    for (int32_t i = 0; i < chips; ++i) {
        const bool detected = rt->chip_bitmask[i / 32].load() >> (i % 32) & 1u;
        counts[i] = detected ? rt->chip_nonce_count[i].exchange(0) : rt->chip_nonce_count[i].load();
        printf("asic %d nonce count %d\n", i, static_cast<int>(counts[i]));
        sum += counts[i];
    }
    const uint64_t threshold = sum / static_cast<uint64_t>(chips) / 8;
    printf("avg nonce count %d\n", static_cast<int>(threshold));

    int result = 0;
    for (int32_t i = 0; i < chips; ++i) {
        const bool detected = rt->chip_bitmask[i / 32].load() >> (i % 32) & 1u;
        if (!detected) {
            status[i] = CHIP_STATUS_MISSING;
            result = 3;
        } else if (counts[i] > threshold) {
            status[i] = CHIP_STATUS_OK;
        } else {
            status[i] = counts[i] > 0 ? CHIP_STATUS_SLOW : CHIP_STATUS_SILENT;
            result = 3;
        }
    }
    return result;
}
