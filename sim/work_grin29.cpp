// grin29 chips: a 42-edge cycle is far beyond an emulator, so answers are
// well formed (42 distinct ascending 29-bit edges) and made up.
#include <algorithm>

#include "sim/wire.h"
#include "sim/work.h"

namespace
{

constexpr size_t EDGES = 42;
constexpr uint32_t EDGE_MASK = (1u << 29) - 1;

void answer_grin29(const uint8_t * /*payload*/, uint8_t addr, uint32_t /*x*/, std::mt19937_64 &rng,
                   sim_answer *out)
{
    // The chip address is the nonce's top byte (reply byte 10).
    out->nonce = static_cast<uint64_t>(addr) << 56 | (rng() & 0x00FFFFFFFFFFFFFFull);
    std::vector<uint32_t> edges;
    while (edges.size() < EDGES) {
        uint32_t e = static_cast<uint32_t>(rng()) & EDGE_MASK;
        if (std::find(edges.begin(), edges.end(), e) == edges.end())
            edges.push_back(e);
    }
    std::sort(edges.begin(), edges.end());
    out->data.clear();
    for (uint32_t e : edges)
        for (int i = 0; i < 4; ++i)
            out->data.push_back(static_cast<uint8_t>(e >> (8 * i)));
}

void reply_grin29(uint8_t slot, uint8_t /*addr*/, const sim_answer &answer, int /*claimed_depth*/,
                  std::vector<uint8_t> *frame)
{
    sim_solution_reply(WIRE_NONCE_L_GRIN29, slot, answer, frame);
}

} // namespace

const sim_algo sim_algo_grin29 = {"grin29", WIRE_WORK_P_GRIN29, false,
                                  nullptr,  answer_grin29,      reply_grin29};
