// The board's own registers: configuration and version, hash-board plug
// mask, chain reset lines, link speed code and FPGA reset.
#include "sim/board.h"
#include "sim/hw.h"

namespace
{

// Configuration register at power-up: hardware type 0, bypass off,
// hardware version 0x0105.
constexpr uint32_t CONFIG_AT_POWER_UP = 0x00000105;
// With timing on, the reset bit reads set this many times before it clears.
constexpr int RESET_BUSY_READS = 2;
constexpr uint32_t LINK_SPEED_CODE_MASK = 0xFF;

uint32_t word_of(const sim_board &board, uint32_t logical)
{
    return (*board.map)[logical];
}

uint32_t plug_read(sim_board &board, uint32_t /*word*/, int /*arg*/)
{
    return board.plug;
}

void ignore_write(sim_board & /*board*/, uint32_t /*word*/, int /*arg*/, uint32_t /*value*/) {}

// Bit n holds the reset line of link n: while it is set the chain ignores
// the line, and its chips come back in their power-up state.
void chain_reset_write(sim_board &board, uint32_t word, int /*arg*/, uint32_t value)
{
    uint32_t before = board.words[word];
    board.words[word] = value;
    for (sim_link &link : board.links) {
        if (!link.chain)
            continue;
        uint32_t bit = 1u << link.index;
        if ((value & bit) && !(before & bit)) {
            link.chain->in_reset = true;
            chain_power_up(board, *link.chain);
        } else if (!(value & bit) && (before & bit)) {
            link.chain->in_reset = false;
        }
    }
    board.work_changed.notify_all();
}

void link_speed_write(sim_board &board, uint32_t word, int /*arg*/, uint32_t value)
{
    board.words[word] = value;
    board.host_baud = sim_baud_of_code(value & LINK_SPEED_CODE_MASK);
}

void fpga_reset_write(sim_board &board, uint32_t word, int /*arg*/, uint32_t value)
{
    board.words[word] = value;
    if (!(value & SIM_FPGA_RESET_BUSY))
        return;
    for (sim_link &link : board.links)
        link_clear(link);
    board.fpga_reset_reads = board.opt.timing ? RESET_BUSY_READS : 0;
}

uint32_t fpga_reset_read(sim_board &board, uint32_t word, int /*arg*/)
{
    uint32_t value = board.words[word];
    if (value & SIM_FPGA_RESET_BUSY) {
        if (board.fpga_reset_reads > 0)
            --board.fpga_reset_reads;
        else
            board.words[word] = value &= ~SIM_FPGA_RESET_BUSY;
    }
    return value;
}

} // namespace

void board_regs_install(sim_board &board)
{
    board.words[word_of(board, SIM_REG_CONFIG)] = CONFIG_AT_POWER_UP;
    board.handlers[word_of(board, SIM_REG_PLUG)] = {plug_read, ignore_write, 0};
    board.handlers[word_of(board, SIM_REG_CHAIN_RESET)] = {board_storage_read, chain_reset_write,
                                                           0};
    board.handlers[word_of(board, SIM_REG_LINK_SPEED)] = {board_storage_read, link_speed_write, 0};
    board.handlers[word_of(board, SIM_REG_FPGA_RESET)] = {fpga_reset_read, fpga_reset_write, 0};
    hw_install(board);
}
