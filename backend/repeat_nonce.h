// The repeat check of the reply path: each chip's two latest distinct nonces,
// kept in the chain's runtime, so that a chip reporting the same result again
// is not paid twice.
#pragma once

#include <cstdint>

struct backend_runtime;

// 4 when nonce repeats one of the chip's two last nonces, else records it
// and returns 0.
int platform_check_repeat_nonce(backend_runtime *rt, uint32_t chip, const uint8_t *nonce);
