// The emulated board's clock and its register window, dispatched to the links
// and chains that model each register.
#include "sim/board.h"

#include "sim/hw.h"
#include "sim/sim_log.h"

namespace
{

// Each register access picks a handler pair by word number, so plain storage and modelled
// registers share one path through board_read and board_write, which also count the access and
// trace it on request. board_create first makes every word plain storage, then the install calls
// replace entries. Accesses do not move time: the caller runs board_advance first, with a time
// from board_now.
constexpr sim_ns BITS_PER_BYTE = 10; // start, eight data bits, stop

} // namespace

sim_ns board_now(const sim_board &board)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                board.epoch)
        .count();
}

sim_ns board_byte_time(const sim_board &board)
{
    if (!board.opt.timing)
        return 0;
    // Whole nanoseconds, rounded down: at 115200 baud, 10000000000 / 115200 gives 86805. host_baud
    // must not be zero here.
    return BITS_PER_BYTE * NS_PER_SECOND / static_cast<sim_ns>(board.host_baud);
}

void board_advance(sim_board &board, sim_ns now)
{
    pics_advance(board, now);
    flash_advance(board, now);
    for (sim_link &link : board.links)
        link_advance(board, link, now);
    hw_advance(board, now);
}

namespace
{

void trace(sim_board &board, bool write, uint32_t word, uint32_t value)
{
    // One entry is added per call, so testing for equality is enough to cap the log; the oldest
    // access goes first.
    if (board.trace_log.size() == SIM_BUS_TRACE_KEEP)
        board.trace_log.pop_front();
    board.trace_log.push_back({write, word, value});
}

} // namespace

uint32_t board_read(sim_board &board, uint32_t word)
{
    ++board.count.reads;
    ++board.count.word_reads[word];
    const sim_reg_handler &h = board.handlers[word];
    // A read can change state, as the FPGA reset register counts down its busy reads, so the
    // handler runs exactly once per access. The caller must have checked that word is inside the
    // window.
    uint32_t value = h.read(board, word, h.arg);
    if (board.trace)
        trace(board, false, word, value);
    return value;
}

void board_write(sim_board &board, uint32_t word, uint32_t value)
{
    ++board.count.writes;
    ++board.count.word_writes[word];
    // Traced before the handler runs, so the log holds the value the host sent even where the
    // register ignores it.
    if (board.trace)
        trace(board, true, word, value);
    const sim_reg_handler &h = board.handlers[word];
    h.write(board, word, h.arg, value);
}

uint32_t board_storage_read(sim_board &board, uint32_t word, int /*arg*/)
{
    return board.words[word];
}

void board_storage_write(sim_board &board, uint32_t word, int /*arg*/, uint32_t value)
{
    board.words[word] = value;
}

std::unique_ptr<sim_board> board_create(const sim_options &options)
{
    auto board = std::make_unique<sim_board>();
    board->opt = options;
    board->map = options.q3 ? &sim_q3_map : &sim_q5_map;
    board->epoch = std::chrono::steady_clock::now();
    board->events.wall_epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Must come before the install calls below, or it would wipe out their handlers.
    board->handlers.fill({board_storage_read, board_storage_write, 0});
    board->host_baud = sim_baud_of_code(0);

    for (int i = 0; i < SIM_LINKS; ++i) {
        sim_link &link = board->links[static_cast<size_t>(i)];
        link.index = i;
        link.present = i < SIM_Q5_LINKS || options.q3;
    }
    for (int slot : options.slots) {
        // The plug bit is set before the link check, so a slot without a usable link still reads
        // as plugged. Without q3, slot 2 sets bit 2 (value 4).
        board->plug |= options.q3 ? 1u << (SIM_Q3_PLUG_SHIFT + slot) : 1u << slot;
        if (slot >= SIM_LINKS || !board->links[static_cast<size_t>(slot)].present) {
            sim_log("slot %d is plugged but its link has no registers on this family", slot);
            continue;
        }
        sim_link &link = board->links[static_cast<size_t>(slot)];
        link.chain = std::make_unique<sim_chain>();
        // Takes the seed and the chips' starting baud from board->opt, which must be filled by
        // now.
        chain_create(*board, link.chain.get(), slot, options.chips);
    }
    board_regs_install(*board);
    links_install(*board);
    pics_install(*board);
    return board;
}
