// One serial link of the FPGA: the transmit FIFO the host fills and the
// line drains toward the chips, and the receive FIFO the chips' replies fill.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "sim/chip.h"
#include "sim/events.h"

inline constexpr size_t SIM_TX_FIFO_BYTES = 255;
inline constexpr size_t SIM_RX_FIFO_BYTES = 1023;
inline constexpr size_t SIM_TX_STAGING_BYTES = 1024;

struct sim_link_counters {
    uint64_t tx_bytes = 0;   // bytes that went down the line
    uint64_t tx_dropped = 0; // bytes that found no room
    uint64_t rx_bytes = 0;   // bytes the host read
    uint64_t rx_dropped = 0; // reply bytes that found the receive FIFO full
};

struct sim_link {
    int index = 0;
    bool present = false; // has registers on this board family

    std::vector<uint8_t> tx_staging; // data words of the next transfer
    std::deque<uint8_t> tx_fifo;
    sim_ns tx_head_done = 0; // when the FIFO's first byte is through the line
    uint32_t tx_control = 0;
    bool stalled = false; // fault: the FIFO does not drain

    std::deque<std::pair<uint8_t, sim_ns>> rx_wire; // reply bytes and their arrival
    sim_ns rx_line_free = 0;
    std::deque<uint8_t> rx_fifo;
    std::vector<uint8_t> rx_latch; // bytes of the last receive request
    size_t rx_latch_pos = 0;
    uint32_t rx_control = 0;

    sim_link_counters count;
    sim_link_frames frames;           // nonce replies on their way, for the events file
    std::unique_ptr<sim_chain> chain; // the hash board on this link, if any
};

// Installs the register handlers of every link the family has.
void links_install(sim_board &board);
void link_advance(sim_board &board, sim_link &link, sim_ns now);
// An FPGA reset: every FIFO empty.
void link_clear(sim_link &link);
// When a reply ready at `ready` would get the line: after every reply
// already on it.
sim_ns link_line_start(const sim_link &link, sim_ns ready);
// Puts a reply frame on the line toward the host, no earlier than ready.
void link_emit(sim_board &board, sim_link &link, const std::vector<uint8_t> &frame, sim_ns ready);
void link_set_stalled(sim_board &board, sim_link &link, bool stalled, sim_ns now);
