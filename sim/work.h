// What the emulated chips do with a work packet, per algorithm: genuine
// searches for vbk (vBlake) and ae (BLAKE2b), well-formed made-up answers
// for grin29 and beam, and each algorithm's reply frame.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// Depth (leading zero bits) a genuine answer reaches; anything shallower is
// what the host counts as a hardware error.
inline constexpr int SIM_SHARE_DEPTH = 27;
// Each chip searches 2^24 indices of a work: the chip address fills the
// other byte of the 32-bit nonce.
inline constexpr uint32_t SIM_SEARCH_SPACE = 1u << 24;
// Every chain gets the same ae header, and the chips at the same position of
// two chains have the same address: searched from the same index they would
// find the same answers. Each link's chips start their search a quarter of
// the space further on (the chips' own choice; the host never sees it).
inline constexpr uint32_t search_origin(int link)
{
    return static_cast<uint32_t>(link % 4) * (SIM_SEARCH_SPACE / 4);
}

struct sim_answer {
    uint64_t nonce = 0;
    int depth = 0;             // depth the hash really has (genuine answers)
    std::vector<uint8_t> data; // solution or result block
};

struct sim_algo {
    const char *name;
    uint8_t payload_len; // P of the work packet, which tells the algorithms apart
    bool genuine;        // answers come from a real search
    // Genuine: the first index in [from, from + count) whose hash is at least
    // min_depth deep, or -1; *depth gets that hash's depth.
    int64_t (*search)(const uint8_t *payload, uint8_t addr, uint32_t from, uint32_t count,
                      int min_depth, int *depth);
    // The answer of search index x (genuine), or a made-up one drawn from rng.
    void (*answer)(const uint8_t *payload, uint8_t addr, uint32_t x, std::mt19937_64 &rng,
                   sim_answer *out);
    // The reply frame, claiming claimed_depth where the format carries one.
    void (*reply)(uint8_t slot, uint8_t addr, const sim_answer &answer, int claimed_depth,
                  std::vector<uint8_t> *frame);
};

extern const sim_algo sim_algo_grin29;
extern const sim_algo sim_algo_beam;
extern const sim_algo sim_algo_vbk;
extern const sim_algo sim_algo_ae;

// The algorithm whose work packets carry this payload length, or null.
const sim_algo *sim_algo_for_payload(uint8_t payload_len);

struct sim_work {
    const sim_algo *algo = nullptr;
    uint8_t slot = 0;
    std::vector<uint8_t> payload;
    uint64_t serial = 0; // tells a search's result from a newer work's
};
using sim_work_ptr = std::shared_ptr<const sim_work>;

// Depth of a hash: the zero bits before the first one bit of its first 8
// bytes (bytes in order, each from bit 7 down), 0 to 64.
int sim_leading_zero_bits(const uint8_t *hash);

// Appends the CRC-16 of frame[2..] high byte first (nonce replies).
void sim_append_crc16(std::vector<uint8_t> *frame);

// The long solution reply of grin29 and beam, which differ only in the
// length byte: AA 55 L, the 8-byte nonce least significant first, 0, the
// slot, the solution bytes, CRC-16.
void sim_solution_reply(uint8_t length_byte, uint8_t slot, const sim_answer &answer,
                        std::vector<uint8_t> *frame);
