// Difficulty and target rules: bit difficulty, the grin29 64-bit target,
// beam's packed difficulty, and the target dump.
#pragma once

#include <cstdint>
#include <optional>

#include "common/general/bit_difficulty.h"

// t = 0xFFFF * 2^48 / d, truncated and saturated to 64 bits: a quotient at or
// above 2^64 (d = 0, d = 0.5, any d up to 0xFFFF / 0x10000) gives all ones; a
// negative d (-0.0 included) or NaN gives 0.
uint64_t grin29_target_from_diff(double d);
// Clears the 32-byte target and stores t little-endian in bytes 24..31.
void grin29_fill_target(uint8_t *target, double d);

// (0x1000000 + mantissa) * 2^(order - 24) of a packed beam difficulty.
double beam_unpack_difficulty(uint32_t packed);
// A beam job's "difficulty" member: its integer value, or nullopt when it
// holds another JSON type. The share difficulty is the unpacked low 32 bits,
// or 1.0 for a non-integer.
double beam_job_difficulty(std::optional<int64_t> packed);
// The beam work target: word 0 = the low 32 bits of the packed value (0 for a
// non-integer), words 1..7 = 0xFFFFFFFF.
void beam_fill_target(uint8_t *target, std::optional<int64_t> packed);

// "dump_target_diff, Targetdiff: %f, Target(is useless): " and the eight
// target words from word 7 down, on standard output.
void dump_target_diff(const uint8_t *target, double difficulty);

// Members of the frontend runtime's target_to_diff / diff_to_target slots.
int target_to_diff_grin29(const uint8_t *bytes);
int target_to_diff_beam(const uint8_t *bytes);
int target_to_diff_vbk(const uint8_t *bytes);
int target_to_diff_ae(const uint8_t *bytes);
void diff_to_target_grin29(uint8_t *target, double difficulty);
void diff_to_target_beam(uint8_t *target, double difficulty);
void diff_to_target_vbk(uint8_t *target, double difficulty);
void diff_to_target_ae(uint8_t *target, double difficulty);
