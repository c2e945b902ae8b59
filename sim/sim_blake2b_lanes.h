// BLAKE2b-256 of several ae result blocks at once, for the ae chips' search.
// libb2 (which the rest of the emulator uses) hashes one message at a time;
// here the blocks of one search go through the rounds side by side in
// vector registers. A test holds every lane to libb2's digest.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SIM_AE_BLOCK = 168; // bytes hashed per answer
inline constexpr size_t SIM_AE_DIGEST = 32;
inline constexpr size_t SIM_BLAKE2B_LANES = 8;

// out[lane] = BLAKE2b-256(in[lane]), unkeyed. Stateless. Without wide
// vectors the blocks are hashed one by one with libb2.
void sim_blake2b_lanes(uint8_t out[][SIM_AE_DIGEST], const uint8_t in[][SIM_AE_BLOCK]);
