// The hash boards' PIC16F1704 controllers behind the FPGA's I2C master.
//
// I2C master (FPGA logical register 11): a written command word carries the
// master (bits 27..26), the operation (25..24: 0 write, 1 write to a device
// register, 2 read, 3 read from a device register), the 8-bit slave address
// (high nibble in 23..20, bits 3..1 in 18..16), a device register (15..8)
// and a data byte (7..0). Reading the register gives bit 31 once the master
// is idle again (with timing on it is busy for one byte time after each
// command) and the last byte read in bits 7..0.
//
// PIC: one per board of slots 0..3, at 7-bit address 0x50 + slot on master
// 0. It takes request frames 55 AA LEN code data SUM16 and prepares its
// reply for the reads that follow. After a reset it sits in its loader with
// the DC-DC converter off (the board's chips unpowered); the jump starts
// its application, which switches the converter and answers heart beats.
// Once beating, a watchdog powers the board down when the beats stop.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <jansson.h>

using sim_ns = int64_t;

enum class sim_pic_state { ok, silent, dead };

struct sim_pic_counters {
    uint64_t frames = 0;     // requests executed
    uint64_t bad_frames = 0; // requests with a wrong length or sum
    uint64_t beats = 0;
    uint64_t watchdog_trips = 0;
};

struct sim_pic {
    bool present = false;
    int link = -1;
    sim_pic_state state = sim_pic_state::ok;

    bool app = true; // the board was left running by whoever powered it up
    bool dc_dc = true;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    size_t reply_pos = 0;

    bool watchdog_armed = false;
    sim_ns last_beat = 0;
    sim_ns watchdog_ns = 30'000'000'000; // three missed beats of ten seconds

    uint8_t version = 0x03;
    uint8_t voltage = 0x80;
    uint16_t freq = 600;
    std::array<uint8_t, 12> hash_id{};
    std::array<uint8_t, 8> temp_offsets{};
    uint16_t flash_ptr = 0;
    std::array<uint8_t, 16> staged{};
    std::vector<uint16_t> program = std::vector<uint16_t>(4096, 0x3FFF);

    sim_pic_counters count;
};

inline constexpr int SIM_PIC_BOARDS = 4;
inline constexpr uint8_t SIM_PIC_FIRST_ADDRESS = 0x50;

struct sim_i2c_master {
    sim_ns busy_until = 0;
    uint32_t data = 0;
    uint64_t commands = 0;
    uint64_t no_device = 0; // commands to an address no device answers
};

struct sim_pic_bus {
    sim_i2c_master master;
    std::array<sim_pic, SIM_PIC_BOARDS> pics;
};

struct sim_board;

// Creates the PICs of the plugged boards and installs the I2C register.
void pics_install(sim_board &board);
// The I2C master's command register (called by pics_install).
void i2c_master_install(sim_board &board);
// Watchdogs that ran out by now.
void pics_advance(sim_board &board, sim_ns now);
// One byte written to / read from a PIC (what the I2C master does per command).
void pic_take_byte(sim_board &board, sim_pic &pic, uint8_t byte, sim_ns t);
uint8_t pic_give_byte(sim_pic &pic);
// The PIC of a link, or null.
sim_pic *pic_of_link(sim_board &board, int link);
bool pic_set_state(sim_board &board, sim_pic &pic, const std::string &state);
json_t *pic_json(const sim_pic &pic);
