// vbk chips: a real vBlake search. The nonce goes big-endian into header
// bytes 60..63 with the chip address as its first byte, exactly as the host
// puts it back when it checks the answer.
#include <algorithm>
#include <array>
#include <cstring>

#include "sim/sim_crc.h"
#include "sim/sim_vblake.h"
#include "sim/wire.h"
#include "sim/work.h"

namespace
{

uint32_t vbk_nonce(uint8_t addr, uint32_t x)
{
    return static_cast<uint32_t>(addr) << 24 | (x & (SIM_SEARCH_SPACE - 1));
}

void put_vbk_nonce(uint8_t *header, uint32_t nonce)
{
    header[60] = static_cast<uint8_t>(nonce >> 24);
    header[61] = static_cast<uint8_t>(nonce >> 16);
    header[62] = static_cast<uint8_t>(nonce >> 8);
    header[63] = static_cast<uint8_t>(nonce);
}

int vbk_depth(std::array<uint8_t, SIM_VBLAKE_IN> &header, uint32_t nonce)
{
    put_vbk_nonce(header.data(), nonce);
    uint8_t hash[SIM_VBLAKE_OUT];
    sim_vblake(hash, header.data());
    return sim_leading_zero_bits(hash);
}

// Hashes SIM_VBLAKE_LANES nonces at a time while whole groups fit, then one
// by one; the first index in order that reaches min_depth is the answer.
int64_t search_vbk(const uint8_t *payload, uint8_t addr, uint32_t from, uint32_t count,
                   int min_depth, int *depth)
{
    const uint32_t end = std::min<uint64_t>(uint64_t{from} + count, SIM_SEARCH_SPACE);
    uint32_t x = from;
    uint8_t headers[SIM_VBLAKE_LANES][SIM_VBLAKE_IN];
    uint8_t hashes[SIM_VBLAKE_LANES][SIM_VBLAKE_OUT];
    for (auto &h : headers)
        memcpy(h, payload, SIM_VBLAKE_IN);
    for (; x < end && end - x >= SIM_VBLAKE_LANES; x += SIM_VBLAKE_LANES) {
        for (uint32_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane)
            put_vbk_nonce(headers[lane], vbk_nonce(addr, x + lane));
        sim_vblake_lanes(hashes, headers);
        for (uint32_t lane = 0; lane < SIM_VBLAKE_LANES; ++lane) {
            const int d = sim_leading_zero_bits(hashes[lane]);
            if (d >= min_depth) {
                *depth = d;
                return x + lane;
            }
        }
    }
    std::array<uint8_t, SIM_VBLAKE_IN> header;
    memcpy(header.data(), payload, header.size());
    for (; x < end; ++x) {
        int d = vbk_depth(header, vbk_nonce(addr, x));
        if (d >= min_depth) {
            *depth = d;
            return x;
        }
    }
    return -1;
}

void answer_vbk(const uint8_t *payload, uint8_t addr, uint32_t x, std::mt19937_64 & /*rng*/,
                sim_answer *out)
{
    std::array<uint8_t, SIM_VBLAKE_IN> header;
    memcpy(header.data(), payload, header.size());
    out->nonce = vbk_nonce(addr, x);
    out->depth = vbk_depth(header, static_cast<uint32_t>(out->nonce));
    out->data.clear();
}

// The register-reply shape with bit 7 of the last byte set.
void reply_vbk(uint8_t slot, uint8_t /*addr*/, const sim_answer &answer, int claimed_depth,
               std::vector<uint8_t> *frame)
{
    uint32_t nonce = static_cast<uint32_t>(answer.nonce);
    *frame = {WIRE_CHIP_0,
              WIRE_CHIP_1,
              WIRE_NONCE_L_VBK,
              static_cast<uint8_t>(nonce >> 24),
              static_cast<uint8_t>(nonce >> 16),
              static_cast<uint8_t>(nonce >> 8),
              static_cast<uint8_t>(nonce),
              static_cast<uint8_t>(claimed_depth & 0x7F),
              slot,
              WIRE_NONCE_MARK};
    (*frame)[9] |= sim_crc5(frame->data() + 2, WIRE_CHIP_REPLY_CRC_BITS);
}

} // namespace

const sim_algo sim_algo_vbk = {"vbk", WIRE_WORK_P_VBK, true, search_vbk, answer_vbk, reply_vbk};
