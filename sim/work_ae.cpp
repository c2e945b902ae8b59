// ae chips: a real BLAKE2b-256 search over a 168-byte result block: the
// 80-byte header, the nonce little-endian (chip address in its low byte),
// then zeros. The block travels in the reply, so the host hashes exactly it.
#include <algorithm>
#include <array>
#include <blake2.h>
#include <cstring>

#include "sim/sim_blake2b_lanes.h"
#include "sim/wire.h"
#include "sim/work.h"

namespace
{

constexpr size_t HEADER_BYTES = 80;
constexpr size_t BLOCK_BYTES = SIM_AE_BLOCK;
constexpr size_t DIGEST_BYTES = SIM_AE_DIGEST;

using ae_block = std::array<uint8_t, BLOCK_BYTES>;

uint32_t ae_nonce(uint8_t addr, uint32_t x)
{
    return (x & (SIM_SEARCH_SPACE - 1)) << 8 | addr;
}

void put_ae_nonce(uint8_t *block, uint32_t nonce)
{
    for (size_t i = 0; i < 4; ++i)
        block[HEADER_BYTES + i] = static_cast<uint8_t>(nonce >> (8 * i));
}

int ae_depth(const ae_block &block)
{
    uint8_t digest[DIGEST_BYTES];
    blake2b(digest, block.data(), nullptr, DIGEST_BYTES, block.size(), 0);
    return sim_leading_zero_bits(digest);
}

ae_block make_block(const uint8_t *payload)
{
    ae_block block{};
    memcpy(block.data(), payload, HEADER_BYTES);
    return block;
}

// Hashes SIM_BLAKE2B_LANES nonces at a time while whole groups fit, then one
// by one; the first index in order that reaches min_depth is the answer.
int64_t search_ae(const uint8_t *payload, uint8_t addr, uint32_t from, uint32_t count,
                  int min_depth, int *depth)
{
    const uint32_t end = std::min<uint64_t>(uint64_t{from} + count, SIM_SEARCH_SPACE);
    uint32_t x = from;
    uint8_t blocks[SIM_BLAKE2B_LANES][BLOCK_BYTES] = {};
    for (auto &b : blocks)
        memcpy(b, payload, HEADER_BYTES);
    uint8_t digests[SIM_BLAKE2B_LANES][SIM_AE_DIGEST];
    for (; x < end && end - x >= SIM_BLAKE2B_LANES; x += SIM_BLAKE2B_LANES) {
        for (uint32_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane)
            put_ae_nonce(blocks[lane], ae_nonce(addr, x + lane));
        sim_blake2b_lanes(digests, blocks);
        for (uint32_t lane = 0; lane < SIM_BLAKE2B_LANES; ++lane) {
            const int d = sim_leading_zero_bits(digests[lane]);
            if (d >= min_depth) {
                *depth = d;
                return x + lane;
            }
        }
    }
    ae_block block = make_block(payload);
    for (; x < end; ++x) {
        put_ae_nonce(block.data(), ae_nonce(addr, x));
        int d = ae_depth(block);
        if (d >= min_depth) {
            *depth = d;
            return x;
        }
    }
    return -1;
}

void answer_ae(const uint8_t *payload, uint8_t addr, uint32_t x, std::mt19937_64 & /*rng*/,
               sim_answer *out)
{
    ae_block block = make_block(payload);
    out->nonce = ae_nonce(addr, x);
    put_ae_nonce(block.data(), static_cast<uint32_t>(out->nonce));
    out->depth = ae_depth(block);
    out->data.assign(block.begin(), block.end());
}

void reply_ae(uint8_t slot, uint8_t /*addr*/, const sim_answer &answer, int claimed_depth,
              std::vector<uint8_t> *frame)
{
    *frame = {WIRE_CHIP_0, WIRE_CHIP_1, WIRE_NONCE_L_AE};
    for (int i = 0; i < 4; ++i)
        frame->push_back(static_cast<uint8_t>(answer.nonce >> (8 * i)));
    frame->insert(frame->end(), 4, 0);
    frame->push_back(static_cast<uint8_t>(claimed_depth & 0x7F));
    frame->push_back(slot);
    frame->insert(frame->end(), answer.data.begin(), answer.data.end());
    sim_append_crc16(frame);
}

} // namespace

const sim_algo sim_algo_ae = {"ae", WIRE_WORK_P_AE, true, search_ae, answer_ae, reply_ae};
