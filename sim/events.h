// The frame timeline: with --events FILE the emulator writes one JSON line
// per work packet entering a transmit FIFO, per nonce reply completing in a
// receive FIFO, per nonce reply the host has read out and per run of reply
// bytes lost to a full receive FIFO, stamped with the
// wall clock so that they line up with a pool's own log. Latency
// measurements of the whole pipeline are made from it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sim/chip.h"

struct sim_board;
struct sim_link;

struct sim_events {
    std::unique_ptr<FILE, int (*)(FILE *)> file{nullptr, fclose};
    double wall_epoch = 0; // wall-clock seconds at the board's time 0
};

// Per link: where each nonce reply on its way ends in the receive stream.
struct sim_link_frames {
    uint64_t arrived = 0; // reply bytes put on the line so far
    uint64_t read = 0;    // bytes the host has read
    bool losing = false;  // the last reply byte found the receive FIFO full
    std::deque<std::pair<uint64_t, std::vector<uint8_t>>> pending; // end offset, frame
};

bool events_open(sim_events &events, const std::string &path, std::string *error);
// The host started a transfer of these bytes into the link's transmit FIFO.
void events_tx(sim_board &board, const sim_link &link, const std::vector<uint8_t> &bytes);
// A reply frame goes on the line; its last byte arrives at `arrival`.
void events_reply(sim_board &board, sim_link &link, const std::vector<uint8_t> &frame,
                  sim_ns arrival);
// The host read n bytes out of the receive FIFO.
void events_read(sim_board &board, sim_link &link, size_t n);
// A reply byte found the receive FIFO full. The offsets count only bytes
// that got in, so that what the host reads later still lines up; a frame
// whose last byte was lost is never reported as read. The first byte of each
// run of lost bytes is reported (`lost`): the host cannot tell where the
// frames around such a gap begin and end.
void events_dropped(sim_board &board, sim_link &link);
// A reply byte got into the receive FIFO (a run of lost bytes ends).
void events_arrived(sim_link &link);
