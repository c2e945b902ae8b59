// The emulated control board: the FPGA register window dispatched to the
// modules that model each register, the links and the chains behind them.
// One lock guards all of it; every function here expects it held.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/link.h"
#include "sim/regmap.h"
#include "sim/pic.h"
#include "sim/sim.h"

struct sim_hw; // fans, thermal model, GPIO files, LCD (sim/hw.h)

struct sim_reg_handler {
    uint32_t (*read)(sim_board &board, uint32_t word, int arg);
    void (*write)(sim_board &board, uint32_t word, int arg, uint32_t value);
    int arg;
};

// One register access as the bus saw it (kept while tracing is on).
struct sim_bus_access {
    bool write = false;
    uint32_t word = 0;
    uint32_t value = 0; // written, or read back
};
inline constexpr size_t SIM_BUS_TRACE_KEEP = 4096;

struct sim_board_counters {
    uint64_t reads = 0;
    uint64_t writes = 0;
    // The same accesses word by word, for the accounting by owner below.
    std::array<uint64_t, SIM_WINDOW_WORDS> word_reads{};
    std::array<uint64_t, SIM_WINDOW_WORDS> word_writes{};
};

// Bit n of a word's owner mask: the word holds a field of link n.
using sim_link_mask = uint16_t;
static_assert(SIM_LINKS <= 16, "a link mask has a bit for every link");

struct sim_board {
    sim_options opt;
    const sim_fpga_map *map = nullptr;
    std::chrono::steady_clock::time_point epoch;

    std::mutex lock;
    std::condition_variable work_changed; // wakes the search threads
    bool stopping = false;
    std::vector<std::thread> search_threads;

    std::array<sim_reg_handler, SIM_WINDOW_WORDS> handlers{};
    std::array<uint32_t, SIM_WINDOW_WORDS> words{}; // registers without a model of their own
    uint32_t plug = 0;
    uint32_t host_baud = 0;
    int fpga_reset_reads = 0; // reads before the reset bit clears

    std::array<sim_link, SIM_LINKS> links;
    sim_board_counters count;
    // Per word, the links whose fields it holds (links_install fills it): one
    // bit for a link's own control and data words, several for the free-space
    // and receive-count words that links share, none for the board's own
    // registers (fans, plug, I2C, resets, link speed).
    std::array<sim_link_mask, SIM_WINDOW_WORDS> word_links{};
    bool trace = false;
    std::deque<sim_bus_access> trace_log;
    sim_events events;
    std::shared_ptr<sim_hw> hw;
    sim_pic_bus pic_bus; // the boards' PIC controllers behind the I2C master
};

std::unique_ptr<sim_board> board_create(const sim_options &options);
sim_ns board_now(const sim_board &board);
// Time one byte (ten bits) takes at the host side's rate; 0 with timing off.
sim_ns board_byte_time(const sim_board &board);
// Moves every link and chain up to now.
void board_advance(sim_board &board, sim_ns now);
uint32_t board_read(sim_board &board, uint32_t word);
void board_write(sim_board &board, uint32_t word, uint32_t value);
// Plain storage: what was written reads back.
uint32_t board_storage_read(sim_board &board, uint32_t word, int arg);
void board_storage_write(sim_board &board, uint32_t word, int arg, uint32_t value);

// Register accesses since start by owner (sim/bus_accesses.cpp). A word of one
// link counts for that link; a word several links share is split evenly
// among those of them with a chain (among all of them when none has one),
// since the host reads it once on behalf of each; the rest is the board's.
struct sim_access_count {
    double reads = 0;
    double writes = 0;
};
struct sim_bus_accesses {
    sim_access_count board;
    std::array<sim_access_count, SIM_LINKS> own;    // words of that link alone
    std::array<sim_access_count, SIM_LINKS> shared; // its share of shared words
};
sim_bus_accesses bus_accesses(const sim_board &board);

// Configuration, plug, chain reset, link speed and FPGA reset registers.
void board_regs_install(sim_board &board);

// The search threads (one per chain) that mine genuine works.
void search_start(sim_board &board);
void search_stop(sim_board &board);

// The chip's I2C bridge: runs the transfer the command word asks for and
// returns the new value of register 0x20 (the byte read in bits 31..24).
uint32_t sensor_bridge(const sim_chip &chip, uint32_t command);
