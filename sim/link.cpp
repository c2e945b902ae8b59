// One emulated serial link: the transmit FIFO the host fills and the line
// drains toward the chips, and the receive FIFO their replies fill.
#include "sim/link.h"

#include <algorithm>

#include "sim/board.h"

namespace
{

sim_link &link_of(sim_board &board, int arg)
{
    return board.links[static_cast<size_t>(arg)];
}

uint32_t free_space(const sim_link &link)
{
    return static_cast<uint32_t>(SIM_TX_FIFO_BYTES - link.tx_fifo.size());
}

// Reply bytes whose last bit has arrived enter the receive FIFO; what finds
// it full is lost, as on the hardware.
void rx_arrive(sim_board &board, sim_link &link, sim_ns now)
{
    while (!link.rx_wire.empty() && link.rx_wire.front().second <= now) {
        if (link.rx_fifo.size() < SIM_RX_FIFO_BYTES) {
            link.rx_fifo.push_back(link.rx_wire.front().first);
            events_arrived(link);
        } else {
            ++link.count.rx_dropped;
            events_dropped(board, link);
        }
        link.rx_wire.pop_front();
    }
}

void tx_data_write(sim_board &board, uint32_t /*word*/, int arg, uint32_t value)
{
    sim_link &link = link_of(board, arg);
    if (link.tx_staging.size() + 4 > SIM_TX_STAGING_BYTES) {
        link.count.tx_dropped += 4;
        return;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        link.tx_staging.push_back(static_cast<uint8_t>(value >> shift));
}

// Bit 31 starts a transfer of the length in the low bits from the data words
// written since the last one; the padding of a short last word is dropped.
void tx_control_write(sim_board &board, uint32_t /*word*/, int arg, uint32_t value)
{
    sim_link &link = link_of(board, arg);
    link.tx_control = value & SIM_LINK_LENGTH_MASK;
    if (!(value & SIM_LINK_START))
        return;
    size_t length = std::min<size_t>(link.tx_control, link.tx_staging.size());
    size_t room = std::min<size_t>(length, free_space(link));
    sim_ns now = board_now(board);
    events_tx(board, link, link.tx_staging);
    if (link.tx_fifo.empty())
        link.tx_head_done = now + board_byte_time(board);
    link.tx_fifo.insert(link.tx_fifo.end(), link.tx_staging.begin(),
                        link.tx_staging.begin() + static_cast<std::ptrdiff_t>(room));
    link.count.tx_dropped += length - room;
    link.tx_staging.clear();
    link_advance(board, link, now);
}

// Bit 31 reads set while a transfer cannot leave a stalled FIFO.
uint32_t tx_control_read(sim_board &board, uint32_t /*word*/, int arg)
{
    const sim_link &link = link_of(board, arg);
    bool busy = link.stalled && !link.tx_fifo.empty();
    return (busy ? SIM_LINK_START : 0) | link.tx_control;
}

// Bit 31 asks for up to the length in the low bits; the data register then
// gives them four to a word, first byte in bits 31..24.
void rx_control_write(sim_board &board, uint32_t /*word*/, int arg, uint32_t value)
{
    sim_link &link = link_of(board, arg);
    link.rx_control = value & SIM_LINK_LENGTH_MASK;
    if (!(value & SIM_LINK_START))
        return;
    size_t n = std::min<size_t>(link.rx_control, link.rx_fifo.size());
    link.rx_latch.assign(link.rx_fifo.begin(),
                         link.rx_fifo.begin() + static_cast<std::ptrdiff_t>(n));
    link.rx_fifo.erase(link.rx_fifo.begin(), link.rx_fifo.begin() + static_cast<std::ptrdiff_t>(n));
    link.rx_latch_pos = 0;
    link.count.rx_bytes += n;
    events_read(board, link, n);
}

uint32_t rx_control_read(sim_board &board, uint32_t /*word*/, int arg)
{
    return link_of(board, arg).rx_control;
}

uint32_t rx_data_read(sim_board &board, uint32_t /*word*/, int arg)
{
    sim_link &link = link_of(board, arg);
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i, ++link.rx_latch_pos)
        if (link.rx_latch_pos < link.rx_latch.size())
            word |= static_cast<uint32_t>(link.rx_latch[link.rx_latch_pos]) << (24 - 8 * i);
    return word;
}

// Free space of four links, one byte each, the first link in bits 31..24.
uint32_t free_space_read(sim_board &board, uint32_t /*word*/, int arg)
{
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
        int i = 4 * arg + k;
        uint32_t space = i < SIM_LINKS ? free_space(link_of(board, i)) : SIM_TX_FIFO_EMPTY;
        value |= space << (24 - 8 * k);
    }
    return value;
}

// Receive counts of two links: the even one in bits 25..16, the odd one in
// bits 9..0.
uint32_t rx_count_read(sim_board &board, uint32_t /*word*/, int arg)
{
    uint32_t even = static_cast<uint32_t>(link_of(board, 2 * arg).rx_fifo.size());
    uint32_t odd = static_cast<uint32_t>(link_of(board, 2 * arg + 1).rx_fifo.size());
    return (even & SIM_RX_COUNT_MASK) << 16 | (odd & SIM_RX_COUNT_MASK);
}

void ignore_link_write(sim_board & /*board*/, uint32_t /*word*/, int /*arg*/, uint32_t /*value*/) {}

} // namespace

void links_install(sim_board &board)
{
    const sim_fpga_map &map = *board.map;
    const sim_link_regs first = sim_link_regs_of(0);
    for (const sim_link &link : board.links) {
        if (!link.present)
            continue;
        const sim_link_regs regs = sim_link_regs_of(link.index);
        board.handlers[map[regs.tx_data]] = {board_storage_read, tx_data_write, link.index};
        board.handlers[map[regs.tx_control]] = {tx_control_read, tx_control_write, link.index};
        board.handlers[map[regs.rx_data]] = {rx_data_read, ignore_link_write, link.index};
        board.handlers[map[regs.rx_control]] = {rx_control_read, rx_control_write, link.index};
        uint32_t free_group = regs.free_space_reg - first.free_space_reg;
        uint32_t count_group = regs.rx_count_reg - first.rx_count_reg;
        board.handlers[map[regs.free_space_reg]] = {free_space_read, ignore_link_write,
                                                    static_cast<int>(free_group)};
        board.handlers[map[regs.rx_count_reg]] = {rx_count_read, ignore_link_write,
                                                  static_cast<int>(count_group)};
        const auto bit = static_cast<sim_link_mask>(1u << link.index);
        for (uint32_t reg : {regs.tx_data, regs.tx_control, regs.rx_data, regs.rx_control,
                             regs.free_space_reg, regs.rx_count_reg})
            board.word_links[map[reg]] |= bit;
    }
}

void link_advance(sim_board &board, sim_link &link, sim_ns now)
{
    if (!link.stalled) {
        sim_ns byte_time = board_byte_time(board);
        while (!link.tx_fifo.empty() && link.tx_head_done <= now) {
            uint8_t byte = link.tx_fifo.front();
            link.tx_fifo.pop_front();
            sim_ns t = link.tx_head_done;
            link.tx_head_done += byte_time;
            ++link.count.tx_bytes;
            if (link.chain)
                chain_take_byte(board, link, byte, t);
        }
    }
    if (link.chain)
        chain_advance(board, link, now);
    rx_arrive(board, link, now);
}

void link_clear(sim_link &link)
{
    link.tx_staging.clear();
    link.tx_fifo.clear();
    link.rx_wire.clear();
    link.rx_line_free = 0;
    link.rx_fifo.clear();
    link.rx_latch.clear();
    link.rx_latch_pos = 0;
    link.frames = {}; // the replies on their way are gone with the FIFO
    if (link.chain)
        chain_clear_pending(*link.chain);
}

sim_ns link_line_start(const sim_link &link, sim_ns ready)
{
    return std::max(ready, link.rx_line_free);
}

void link_emit(sim_board &board, sim_link &link, const std::vector<uint8_t> &frame, sim_ns ready)
{
    sim_ns byte_time = board_byte_time(board);
    sim_ns t = link_line_start(link, ready);
    for (uint8_t byte : frame) {
        t += byte_time;
        link.rx_wire.emplace_back(byte, t);
    }
    link.rx_line_free = t;
    events_reply(board, link, frame, t);
}

void link_set_stalled(sim_board &board, sim_link &link, bool stalled, sim_ns now)
{
    if (link.stalled && !stalled)
        link.tx_head_done = now + board_byte_time(board);
    link.stalled = stalled;
}
