// The health monitor: six periodic tasks on one task timer watch every
// chain (chip temperatures, fans, hash rate against the theoretical rate,
// chip health, nonce counters), keep the status records of
// monitor_status.h and raise event bits; a subject per kind of event lets
// its observers print what happened, acknowledge the bits they handled and,
// for temperature changes, set the fan duty.
//
// Threads: every task and observer runs on the timer thread; a short-lived
// start thread waits for the chains to mine before the timer starts.
// Locks and ordering:
//  - the status records: the lock inside monitor_status.cpp (the API reads
//    them from its own thread);
//  - event records, the chip-status table, the hash-rate history and the
//    event counters belong to the timer thread (tests call the update
//    functions on their own thread with no timer running);
//  - the runtime fields that chip set-up writes once (ticket_mask, chip_addr,
//    freq, chip_bitmask) are read only after every runtime's `mining` flag
//    was seen set (acquire; start_mining sets it with release after set-up),
//    so the reads are ordered after the writes. Only the monitor's own
//    protection sets a chain up again while the monitor runs (protect.h),
//    on the timer thread, so those reads stay ordered after its writes; any
//    other path that would must stop the monitor first (miner_monitor_stop).
//    The nonce counters are atomics.
//  - chip register traffic goes through the chain's own read_lock and
//    reg_lock like every other register command; mining uses neither, so a
//    sensor read that waits for a silent chip does not hold up work.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "monitor/monitor_status.h"
#include "monitor/timings.h"

struct backend_runtime;

// Event bits.
inline constexpr uint64_t EVENT_HASHRATE_LOW = 1u << 0;
inline constexpr uint64_t EVENT_TEMP_TOO_HOT = 1u << 0;
inline constexpr uint64_t EVENT_TEMP_READ_FAIL = 1u << 1;
inline constexpr uint64_t EVENT_TEMP_CHANGED = 1u << 2;
inline constexpr uint64_t EVENT_FAN_FAST = 1u << 0; // never set
inline constexpr uint64_t EVENT_FAN_SLOW = 1u << 1;
inline constexpr uint64_t EVENT_FAN_READ_FAIL = 1u << 2;
inline constexpr uint64_t EVENT_CHIP_DEAD = 1u << 0;
inline constexpr uint64_t EVENT_CHIP_NO_NONCE = 1u << 1;
inline constexpr uint64_t EVENT_CHIP_SLOW = 1u << 2;
inline constexpr uint64_t EVENT_CHIP_QUERY_FAIL = 1u << 3;
inline constexpr uint64_t EVENT_HEARTBEAT_FAIL = 1u << 0; // never set

struct monitor_event {
    uint64_t event = 0; // raised bits
    uint64_t ack = 0;   // bits an observer handled this round
};

struct monitor_flag {
    monitor_event hashrate;
    monitor_event temperature;
    monitor_event fan;
    monitor_event chip_status;
    monitor_event heartbeat;
};

// Periods of the six tasks (ms), from the monitor's timing table.
inline constexpr int TEMPERATURE_TASK_MS = monitor_timing::TEMPERATURE_TASK_MS;
inline constexpr int HASHRATE_TASK_MS = monitor_timing::HASHRATE_TASK_MS;
inline constexpr int CHIP_STATUS_TASK_MS = monitor_timing::CHIP_STATUS_TASK_MS;
inline constexpr int HEARTBEAT_TASK_MS = monitor_timing::HEARTBEAT_TASK_MS;
inline constexpr int FAN_TASK_MS = monitor_timing::FAN_TASK_MS;
inline constexpr int NONCE_DETAIL_TASK_MS = monitor_timing::NONCE_DETAIL_TASK_MS;

// The chip-status task's period, read once as the monitor starts:
// CHIP_STATUS_TASK_MS, or the shorter one a test gives in
// TALVERN_MONITOR_CHIP_STATUS_MS (1 to CHIP_STATUS_TASK_MS), which is logged;
// any other value is refused with a warning and the default stays.
int monitor_chip_status_period();

inline constexpr int MONITOR_STATUS_CHAINS = 4;   // rows of the chip-status table
inline constexpr int MONITOR_STATUS_CHIPS = 256;  // entries of a row
inline constexpr int MONITOR_RATE_CHAINS = 5;     // chains with a hash-rate history
inline constexpr int MONITOR_RATE_SAMPLES = 360;  // five-second samples kept
inline constexpr int MONITOR_RATE_2MIN = 24;      // samples of the two-minute rate
inline constexpr int MONITOR_COUNTER_CHAINS = 10; // chains with event counters

// Start-up (before the chains start) and the start once all threads run.
int miner_monitor_init();
void dravenor_register_status_monitor();
void miner_monitor_start();
void miner_monitor_stop();
void miner_monitor_deinit();
// The monitor's timer (null before miner_monitor_init), for force_exec_all_task.
struct task_timer;
task_timer *miner_monitor_timer();

void add_temperature_observer(void (*fn)(backend_runtime *));
void add_hashrate_observer(void (*fn)(backend_runtime *));
void add_chip_status_observer(void (*fn)(backend_runtime *));
void add_heartbeat_observer(void (*fn)(backend_runtime *));
void add_fanspeed_observer(void (*fn)(backend_runtime *));

// The chain's event record (by device_id); null out of range.
monitor_flag *get_flag_from_monitor(const backend_runtime *rt);

// Both sensor positions of every chip: 0 when both reads got chip_num
// replies, 1 when the first did not, 2 when the second did not. `answered`
// (may be null) gets per chip whether both of its readings arrived.
int read_temperature(backend_runtime *rt, float *local, float *remote, int count,
                     bool *answered = nullptr);
// Writes register 0x20 with the selector and reads it back from every chip
// into values (chip_num entries, 0 for chips that did not answer); the
// number of replies, 0 when the runtime is not inited.
int update_status_array(backend_runtime *rt, uint32_t selector, int count, uint32_t *values);

// The per-chain updates the tasks run (exposed for the tests).
void update_temperature(backend_runtime *rt);
void update_hashrate(backend_runtime *rt);
// The same at a given time (the tests move the clock).
void update_hashrate_at(backend_runtime *rt, std::chrono::steady_clock::time_point now);
void update_chip_status(backend_runtime *rt);
void update_fan_speed(backend_runtime *rt);
std::string nonce_detail_text(const backend_runtime *rt);

// The chip-status text of a row of states: "o" good, "#" dead, "X" no
// nonces, "x" slow, "*" other, a space after every chip whose index is a
// non-zero multiple of 8; *good_out the number of "o", *events_out the
// chip-status bits the states raise. At most 255 characters.
std::string make_chip_text(const uint32_t *states, int chips, int *good_out,
                           uint64_t *events_out);

// After a temperature round: the shared fan duty from the hottest chain when
// any chain's readings changed (full while the protection asks for it).
void fan_duty_round();

// The next fan duty from the chain's average temperature and the current
// duty: current + (integer part of average - 60) / 2, within 20..100.
int fan_duty_for(double average, int current);
// The duty the fan moderator last set (percent), -1 before it set one; read
// by the metrics endpoint, so that a scrape needs no register traffic.
extern std::atomic<int> monitor_fan_duty;

// Observers.
void dravenor_hashrate_monitor(backend_runtime *rt);
void dravenor_temperature_monitor(backend_runtime *rt);
void fan_speed_moderator(backend_runtime *rt);
void dravenor_fan_monitor(backend_runtime *rt);
void dravenor_chip_status_monitor(backend_runtime *rt);
void dravenor_heartbeat_monitor(backend_runtime *rt);

// Per chain whether each chip's last temperature reading arrived (timer
// thread and tests only).
std::array<bool, MONITOR_MAX_CHIPS> monitor_temp_answered(int device_id);
// Puts the monitor's private tables back to their start (tests).
void monitor_reset_for_test();
