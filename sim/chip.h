// The chips of one chain: their registers, addresses and link speed, the
// work they mine, and the emulator's fault settings for each of them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "sim/flash.h"
#include "sim/work.h"

using sim_ns = int64_t; // nanoseconds since the board was made
inline constexpr sim_ns NS_PER_SECOND = 1000000000;

struct sim_board;
struct sim_link;

enum class chip_health { ok, dead, silent, slow };

inline constexpr int SIM_CORES = 32;      // bits of the core enable register 0x50
inline constexpr int SIM_SLOW_FACTOR = 8; // a slow chip answers this many times less often
// A chip's output buffer: reply bytes waiting for the shared line toward the
// host. A reply that finds it full is lost, so a chip answering faster than
// its link carries loses answers instead of queueing them without end. It
// holds a read of every core's register (32 x 11 bytes) and a few nonces.
inline constexpr size_t SIM_CHIP_OUT_BYTES = 1024;

// Chip registers with a meaning for the emulator.
inline constexpr uint8_t CHIP_REG_ADDR = 0x00;
inline constexpr uint8_t CHIP_REG_TICKET_MASK = 0x14;
inline constexpr uint8_t CHIP_REG_MISC = 0x1C; // bits 15..8: link speed code
inline constexpr uint8_t CHIP_REG_I2C = 0x20;  // bridge to the temperature sensor
inline constexpr uint8_t CHIP_REG_SOFT_RESET = 0x44;
inline constexpr uint8_t CHIP_REG_CORES = 0x50;

struct sim_chip_counters {
    uint64_t commands = 0;       // command frames it understood
    uint64_t not_understood = 0; // frames missed at another link speed
    uint64_t reg_replies = 0;
    uint64_t works = 0;
    uint64_t answers = 0;
    uint64_t hw_errors = 0;
    uint64_t mismatches = 0;
    uint64_t repeats = 0;
    uint64_t corrupted = 0;
    uint64_t dropped = 0; // replies the output buffer could not hold
};

// A reply in a chip's output buffer: when the line takes its first byte.
struct sim_chip_out {
    sim_ns start = 0;
    size_t bytes = 0;
};

struct sim_chip {
    int position = 0;

    // Chip state; a reset line or power-up brings it back to the start.
    bool has_addr = false;
    uint8_t addr = 0;
    uint32_t baud = 0;
    std::array<uint32_t, 256> regs{};
    std::map<uint16_t, uint32_t> core_regs; // core << 8 | register
    sim_work_ptr work;
    uint32_t search_origin = 0;   // where this chip's search of a work begins
    uint32_t search_next = 0;     // next search index of a genuine work
    sim_ns next_answer = 0;       // when the next made-up answer is due
    std::deque<sim_chip_out> out; // replies still waiting for the line

    // Emulator settings, kept over resets.
    chip_health health = chip_health::ok;
    int corrupt = 0; // reply frames still to corrupt; -1: every one
    bool sensor_broken = false;
    double temp_board = 42.5;
    double temp_chip = 58.25;
    double rate = 1.0; // made-up answers per second (grin29, beam)
    int inject_hw = 0;
    int inject_mismatch = 0;
    int inject_repeat = 0;
    std::mt19937_64 rng;

    sim_chip_counters count;
    sim_flash flash; // non-volatile: kept over resets and reboots
};

struct sim_frame_record {
    sim_ns t = 0;
    bool from_host = false;
    std::vector<uint8_t> bytes;
};

struct sim_chain_counters {
    uint64_t commands = 0;
    uint64_t bad_crc = 0;
    uint64_t works = 0;
    uint64_t bad_work_crc = 0;
    uint64_t unknown_work = 0;
    uint64_t pages = 0;
    uint64_t junk_bytes = 0;
    uint64_t reset_bytes = 0; // bytes sent while the reset line was held
    uint64_t replies = 0;
    uint64_t answers = 0;
    uint64_t line_dropped = 0; // replies lost in full chip output buffers
};

struct sim_chain {
    int link = 0;
    std::vector<sim_chip> chips;
    std::vector<uint8_t> pending; // bytes from the host not yet a whole frame
    bool in_reset = false;
    bool unpowered = false; // the board's PIC has its DC-DC converter off
    std::deque<sim_frame_record> traffic;
    sim_chain_counters count;
    uint64_t work_serial = 0;
};

inline constexpr size_t SIM_TRAFFIC_KEEP = 256;

void chain_create(sim_board &board, sim_chain *chain, int link, int chips);
// Power-up state of every chip (also what a reset line does).
void chain_power_up(sim_board &board, sim_chain &chain);
// One byte from the host, whose last bit arrived at t.
void chain_take_byte(sim_board &board, sim_link &link, uint8_t byte, sim_ns t);
// Made-up answers and requested hardware errors due by now.
void chain_advance(sim_board &board, sim_link &link, sim_ns now);
// Whether the chip mines its work (alive, answering, cores on, not in reset).
bool chip_mining(const sim_chain &chain, const sim_chip &chip);
// A genuine search found index x of the chip's current work.
void chip_found(sim_board &board, sim_link &link, sim_chip &chip, uint32_t x, sim_ns t);
// Forgets the bytes of a frame half received and the replies waiting in
// the chips' output buffers (an FPGA or chain reset).
void chain_clear_pending(sim_chain &chain);
// Chip registers as the chip sees them (chip_regs.cpp).
uint32_t chip_read_reg(const sim_chip &chip, uint8_t reg);
void chip_write_reg(sim_board &board, sim_chip &chip, uint8_t reg, uint32_t value);
// Register 0x44 bit 0: the work and its search are dropped.
void chip_soft_reset(sim_chip &chip);
// New made-up answer rate; the next answer is due one period from now.
void chip_set_rate(sim_chip &chip, double rate, sim_ns now);
