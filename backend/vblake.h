// vBlake: the 64-byte-header to 24-byte-digest proof-of-work hash of vbk, a
// BLAKE2b relative with its own IV, round constants, 16 rounds and rotations.
#pragma once

#include <cstdint>

inline constexpr int VBLAKE_INPUT_SIZE = 64;
inline constexpr int VBLAKE_OUTPUT_SIZE = 24;

// Stateless; safe on any number of threads at once.
void vblake_hash(uint8_t *out, const uint8_t *in);
