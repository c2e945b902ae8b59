// Register accesses counted by owner: each link's own words, its share of the
// words several links share, and the board's own registers. On the controller
// every access is one bus transaction, so these counts carry over where the
// emulator's CPU time does not.
#include <bit>

#include "sim/board.h"

sim_bus_accesses bus_accesses(const sim_board &board)
{
    sim_bus_accesses out;
    for (uint32_t word = 0; word < SIM_WINDOW_WORDS; ++word) {
        const auto reads = static_cast<double>(board.count.word_reads[word]);
        const auto writes = static_cast<double>(board.count.word_writes[word]);
        if (reads == 0 && writes == 0)
            continue;
        const sim_link_mask owners = board.word_links[word];
        if (owners == 0) {
            out.board.reads += reads;
            out.board.writes += writes;
            continue;
        }
        if (std::popcount(owners) == 1) {
            sim_access_count &own = out.own[static_cast<size_t>(std::countr_zero(owners))];
            own.reads += reads;
            own.writes += writes;
            continue;
        }
        // The host reads a shared word once for each link it is serving, and
        // it serves only the links with a chain.
        sim_link_mask with_chain = 0;
        for (const sim_link &link : board.links)
            if (link.chain && (owners >> link.index & 1u))
                with_chain |= static_cast<sim_link_mask>(1u << link.index);
        const sim_link_mask among = with_chain ? with_chain : owners;
        const auto n = static_cast<double>(std::popcount(among));
        for (int i = 0; i < SIM_LINKS; ++i) {
            if (!(among >> i & 1u))
                continue;
            out.shared[static_cast<size_t>(i)].reads += reads / n;
            out.shared[static_cast<size_t>(i)].writes += writes / n;
        }
    }
    return out;
}
