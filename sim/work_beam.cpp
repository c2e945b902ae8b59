// beam chips: made-up Equihash(150,5) solutions that are well formed: 32
// distinct 26-bit indices in ascending order (which satisfies the ordering
// rule at every level of the tree), packed most significant bit first.
#include <algorithm>

#include "sim/wire.h"
#include "sim/work.h"

namespace
{

constexpr size_t INDICES = 32;
constexpr int INDEX_BITS = 26;
constexpr size_t SOLUTION_BYTES = INDICES * INDEX_BITS / 8; // 104

void answer_beam(const uint8_t * /*payload*/, uint8_t /*addr*/, uint32_t /*x*/,
                 std::mt19937_64 &rng, sim_answer *out)
{
    out->nonce = rng();
    std::vector<uint32_t> indices;
    while (indices.size() < INDICES) {
        uint32_t v = static_cast<uint32_t>(rng()) & ((1u << INDEX_BITS) - 1);
        if (std::find(indices.begin(), indices.end(), v) == indices.end())
            indices.push_back(v);
    }
    std::sort(indices.begin(), indices.end());
    out->data.assign(SOLUTION_BYTES, 0);
    size_t bit = 0;
    for (uint32_t v : indices)
        for (int b = INDEX_BITS - 1; b >= 0; --b, ++bit)
            if (v >> b & 1)
                out->data[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
}

// beam replies carry no chip address.
void reply_beam(uint8_t slot, uint8_t /*addr*/, const sim_answer &answer, int /*claimed_depth*/,
                std::vector<uint8_t> *frame)
{
    sim_solution_reply(WIRE_NONCE_L_BEAM, slot, answer, frame);
}

} // namespace

const sim_algo sim_algo_beam = {"beam", WIRE_WORK_P_BEAM, false, nullptr, answer_beam, reply_beam};
