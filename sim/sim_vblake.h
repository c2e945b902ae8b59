// vBlake as a vbk chip computes it: one 64-byte block header in, a 24-byte
// digest out. The emulated chips search with it, so a nonce they report is
// one the host's own check can confirm.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t SIM_VBLAKE_IN = 64;
inline constexpr size_t SIM_VBLAKE_OUT = 24;

// Stateless; the search threads call it at once.
void sim_vblake(uint8_t out[SIM_VBLAKE_OUT], const uint8_t in[SIM_VBLAKE_IN]);

// The same for SIM_VBLAKE_LANES blocks at once, in vector registers where
// the processor has them: the chips' search hashes this way.
inline constexpr size_t SIM_VBLAKE_LANES = 8;
void sim_vblake_lanes(uint8_t out[][SIM_VBLAKE_OUT], const uint8_t in[][SIM_VBLAKE_IN]);
