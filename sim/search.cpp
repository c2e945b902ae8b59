// Genuine mining of vbk and ae works: one thread per chain walks the search
// space of each of its chips in slices, with the board unlocked while it
// hashes, and posts what it finds as the chip's answer.
#include "sim/board.h"

namespace
{

constexpr uint32_t SLICE = 4096; // indices hashed per chip between two looks at the board

struct search_job {
    size_t chip;
    sim_work_ptr work;
    uint8_t addr;
    uint32_t from;
    uint32_t count;
    int64_t found;
    int depth;
};

bool wants_search(const sim_chain &chain, const sim_chip &chip)
{
    return chip_mining(chain, chip) && chip.work->algo->genuine &&
           chip.search_next < SIM_SEARCH_SPACE;
}

void search_loop(sim_board *board, int link_index)
{
    sim_link &link = board->links[static_cast<size_t>(link_index)];
    std::vector<search_job> jobs;
    std::unique_lock<std::mutex> lock(board->lock);
    while (!board->stopping) {
        sim_chain &chain = *link.chain;
        jobs.clear();
        for (size_t i = 0; i < chain.chips.size(); ++i) {
            const sim_chip &chip = chain.chips[i];
            if (!wants_search(chain, chip))
                continue;
            // A slow chip gets through its space this many times slower.
            uint32_t count = chip.health == chip_health::slow ? SLICE / SIM_SLOW_FACTOR : SLICE;
            jobs.push_back({i, chip.work, chip.addr, chip.search_next, count, -1, 0});
        }
        if (jobs.empty()) {
            board->work_changed.wait(lock);
            continue;
        }
        lock.unlock();
        for (search_job &job : jobs)
            job.found = job.work->algo->search(job.work->payload.data(), job.addr, job.from,
                                               job.count, SIM_SHARE_DEPTH, &job.depth);
        lock.lock();
        sim_ns now = board_now(*board);
        for (const search_job &job : jobs) {
            sim_chip &chip = chain.chips[job.chip];
            if (chip.work != job.work)
                continue; // a newer work or a reset came in meanwhile
            if (chip.addr != job.addr) {
                chip.search_next = chip.search_origin; // a new address is a new search space
                continue;
            }
            if (job.found < 0) {
                chip.search_next = job.from + job.count;
                continue;
            }
            chip.search_next = static_cast<uint32_t>(job.found) + 1;
            chip_found(*board, link, chip, static_cast<uint32_t>(job.found), now);
        }
        link_advance(*board, link, now);
    }
}

} // namespace

void search_start(sim_board &board)
{
    for (const sim_link &link : board.links)
        if (link.chain)
            board.search_threads.emplace_back(search_loop, &board, link.index);
}

void search_stop(sim_board &board)
{
    {
        std::lock_guard<std::mutex> lock(board.lock);
        board.stopping = true;
    }
    board.work_changed.notify_all();
    for (std::thread &t : board.search_threads)
        t.join();
    board.search_threads.clear();
}
