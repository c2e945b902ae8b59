// Difficulty and target rules: bit difficulty, the grin29 64-bit target, beam's
// packed difficulty and the target dump.
#include "pool/difficulty.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/general/byte_order.h"
#include "core/log.h"

namespace
{

constexpr size_t target_bytes = 32;
constexpr int target_words = 8;
// 0xFFFF * 2^48, the grin29 difficulty-1 target; exact in a double.
constexpr double grin29_diff1_target = 18446462598732840960.0;
constexpr double two_pow_32 = 4294967296.0;

// Truncation toward zero clamped to the 32-bit range; NaN and anything not
// above zero give 0. A plain cast would be undefined outside the range.
uint32_t saturate_u32(double x)
{
    if (!(x > 0.0))
        return 0;
    if (x >= two_pow_32)
        return UINT32_MAX;
    return static_cast<uint32_t>(x);
}

} // namespace

uint64_t grin29_target_from_diff(double d)
{
    double q = grin29_diff1_target / d;
    // Two 32-bit halves, so that a quotient at or above 2^64 (every d below
    // 1, and d = 0 giving infinity) saturates to all ones in both halves.
    uint32_t high = saturate_u32(q / two_pow_32);
    uint32_t low = saturate_u32(q - static_cast<double>(high) * two_pow_32);
    return static_cast<uint64_t>(high) << 32 | low;
}

void grin29_fill_target(uint8_t *target, double d)
{
    std::memset(target, 0, target_bytes);
    store_le64(target + 24, grin29_target_from_diff(d));
}

double beam_unpack_difficulty(uint32_t packed)
{
    int order = static_cast<int>(packed >> 24);
    uint32_t mantissa = packed & 0xFFFFFFu;
    // At most 25 significant bits scaled by a power of two: exact.
    return std::ldexp(static_cast<double>(0x1000000u + mantissa), order - 24);
}

double beam_job_difficulty(std::optional<int64_t> packed)
{
    if (!packed)
        return 1.0;
    return beam_unpack_difficulty(static_cast<uint32_t>(*packed));
}

void beam_fill_target(uint8_t *target, std::optional<int64_t> packed)
{
    std::memset(target, 0xFF, target_bytes);
    store_le32(target, packed ? static_cast<uint32_t>(*packed) : 0u);
}

void dump_target_diff(const uint8_t *target, double difficulty)
{
    // Eight "%08x " words and the terminator.
    char words[target_words * 9 + 1];
    size_t used = 0;
    for (int w = target_words - 1; w >= 0; --w)
        used += static_cast<size_t>(
            std::snprintf(words + used, sizeof words - used, "%08x ", load_le32(target + 4 * w)));
    std::lock_guard<std::mutex> lock(applog_lock);
    std::printf("%s, Targetdiff: %f, Target(is useless): %s\n", "dump_target_diff", difficulty,
                words);
    std::fflush(stdout);
}

int target_to_diff_grin29(const uint8_t * /*bytes*/)
{
    return 0;
}

int target_to_diff_beam(const uint8_t * /*bytes*/)
{
    return 0;
}

int target_to_diff_vbk(const uint8_t *bytes)
{
    return bit_difficulty(bytes);
}

int target_to_diff_ae(const uint8_t *bytes)
{
    return bit_difficulty(bytes);
}

void diff_to_target_grin29(uint8_t *target, double difficulty)
{
    grin29_fill_target(target, difficulty);
}

void diff_to_target_beam(uint8_t * /*target*/, double /*difficulty*/) {}

void diff_to_target_vbk(uint8_t * /*target*/, double /*difficulty*/) {}

void diff_to_target_ae(uint8_t * /*target*/, double /*difficulty*/) {}
