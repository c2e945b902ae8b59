// Host-side grading of the chips' answers before they are counted or sent to
// the pool: vbk and ae recompute the hash, grin29 and beam leave it to the pool.
#pragma once

#include <cstdint>

struct backend_runtime;

inline constexpr int CHECK_SHARE = 0;         // deep enough for the pool
inline constexpr int CHECK_BELOW_TARGET = 1;  // a valid nonce the pool does not want
inline constexpr int CHECK_HW_ERROR = 2;      // not even 27 bits deep
inline constexpr int CHECK_DIFF_MISMATCH = 3; // the chip claimed another depth

// The shallowest hash a working chip reports.
inline constexpr int CHECK_MIN_DEPTH = 27;

// Grades a hash of `depth` leading zero bits that the chip claimed to be
// `chip_diff` deep, against the pool's `target_bits`.
int grade_nonce_depth(int depth, int chip_diff, uint32_t target_bits);

int check_nonce_grin29(backend_runtime *rt, const void *ans);
int check_nonce_beam(backend_runtime *rt, const void *ans);
int check_nonce_vbk(backend_runtime *rt, const void *ans);
int check_nonce_ae(backend_runtime *rt, const void *ans);
