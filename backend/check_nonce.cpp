// Host-side grading of a chip's answer: the recomputed depth of a vbk or ae
// answer against the chip's and the pool's difficulty, before it is counted or sent.
#include "backend/check_nonce.h"

#include <array>
#include <blake2.h>
#include <cstring>

#include "backend/packets.h"
#include "backend/runtime.h"
#include "backend/vblake.h"
#include "common/general/bit_difficulty.h"
#include "common/general/byte_order.h"
#include "core/log.h"

namespace
{

// The first 60 bytes of the hash input come from the stored header, and the chip's nonce follows
// in bytes 60 to 63.
constexpr size_t VBK_NONCE_AT = 60;
constexpr size_t AE_DIGEST_SIZE = 32;

void log_mismatch(uint32_t nonce, int chip_diff, int depth, uint32_t target_bits)
{
    applog(LOG_LEVEL_DEBUG, "nonce %x DIFF not match (%d:%d) not reach pool %d\n", nonce, chip_diff,
           depth, static_cast<int>(target_bits));
}

} // namespace

// The order of the tests decides the grade. With a target of 28, a depth of 26 is a hardware error
// even if the chip also claimed 26, and a depth of 30 claimed as 31 is a mismatch although it
// meets the target. A depth of 30 claimed as 30 is a share at target 30 and below target at 32.
int grade_nonce_depth(int depth, int chip_diff, uint32_t target_bits)
{
    if (depth < CHECK_MIN_DEPTH)
        return CHECK_HW_ERROR;
    if (depth != chip_diff)
        return CHECK_DIFF_MISMATCH;
    // Both sides are widened so that a target above the int range stays a large positive number
    // instead of turning negative in a cast to int.
    if (static_cast<int64_t>(depth) < static_cast<int64_t>(target_bits))
        return CHECK_BELOW_TARGET;
    return CHECK_SHARE;
}

int check_nonce_grin29(backend_runtime *, const void *)
{
    return CHECK_SHARE; // the pool verifies the cycle
}

int check_nonce_beam(backend_runtime *, const void *)
{
    return CHECK_SHARE; // the pool verifies the solution
}

// Rebuilds the hash input from the work slot the answer names. Header and target are copied under
// one hold of the table lock so that both belong to the same work; the hashing then runs without
// the lock.
int check_nonce_vbk(backend_runtime *rt, const void *ans)
{
    const auto &a = *static_cast<const ans_vbk *>(ans);
    std::array<uint8_t, VBLAKE_INPUT_SIZE> block;
    uint32_t target_bits;
    {
        work_id_table_vbk &table = *work_ids_vbk(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        memcpy(block.data(), table.header[a.work_slot].data(), VBK_NONCE_AT);
        target_bits = table.target_bits[a.work_slot];
    }
    store_be32(&block[VBK_NONCE_AT], a.nonce);

    std::array<uint8_t, VBLAKE_OUTPUT_SIZE> hash;
    vblake_hash(hash.data(), block.data());
    const int depth = bit_difficulty(hash.data());

    const int r = grade_nonce_depth(depth, a.chip_diff, target_bits);
    if (r == CHECK_HW_ERROR)
        applog(LOG_LEVEL_DEBUG, "check_nonce_vbk hw error diff %d %d expected diff %d nonce %x\n",
               depth, a.chip_diff, static_cast<int>(target_bits), a.nonce);
    else if (r == CHECK_DIFF_MISMATCH)
        log_mismatch(a.nonce, a.chip_diff, depth, target_bits);
    return r;
}

// Hashes the result data the chip sent back, so only the target is needed from the work table.
int check_nonce_ae(backend_runtime *rt, const void *ans)
{
    const auto &a = *static_cast<const ans_ae *>(ans);
    uint32_t target_bits;
    {
        work_id_table_ae &table = *work_ids_ae(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        target_bits = table.target_bits[a.work_slot];
    }
    // No key is passed, so this is plain BLAKE2b cut to a 32-byte digest.
    std::array<uint8_t, AE_DIGEST_SIZE> digest{};
    blake2b(digest.data(), a.result_data.data(), nullptr, digest.size(), a.result_data.size(), 0);
    const int depth = bit_difficulty(digest.data());

    const int r = grade_nonce_depth(depth, a.chip_diff, target_bits);
    if (r == CHECK_HW_ERROR)
        applog(LOG_LEVEL_DEBUG, "check_nonce_ae hw error diff %d %d expected diff %d nonce %x\n",
               depth, a.chip_diff, static_cast<int>(target_bits), a.nonce);
    else if (r == CHECK_DIFF_MISMATCH)
        log_mismatch(a.nonce, a.chip_diff, depth, target_bits);
    return r;
}
