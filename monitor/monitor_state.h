// The monitor's own tables, shared by its modules (monitors.cpp,
// observers.cpp, fan_moderator.cpp, miner_monitor.cpp, protect.cpp). Only
// the timer thread touches them once the monitor runs; see monitor.h.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "monitor/protect.h"
#include "monitor/subject.h"
#include "monitor/task_timer.h"

struct rate_history {
    std::array<float, MONITOR_RATE_SAMPLES> samples{};
    int newest = 0;
    uint64_t count = 0;
    bool started = false;
    std::chrono::steady_clock::time_point last_time{};
    uint64_t last_nonces = 0;
};

struct monitor_tables {
    std::array<monitor_flag, MONITOR_MAX_CHAINS> flags{};
    bool chip_status_filled = false;
    std::array<std::array<uint32_t, MONITOR_STATUS_CHIPS>, MONITOR_STATUS_CHAINS> chip_status{};
    std::array<rate_history, MONITOR_RATE_CHAINS> rates{};
    // Per chip whether its last temperature reading arrived.
    std::array<std::array<bool, MONITOR_MAX_CHIPS>, MONITOR_MAX_CHAINS> temp_answered{};
    // The last round's readings of every chip of each chain (the records
    // keep only the first 16 chips; the protection watches them all).
    std::array<std::vector<chip_reading>, MONITOR_MAX_CHAINS> readings{};
    // A chain's readings changed in this temperature round: the shared fan
    // duty is recomputed once the round has read every chain.
    bool duty_due = false;
    bool fan_inited = false;
    // How often each observer kind was called, per chain.
    std::array<int, MONITOR_COUNTER_CHAINS> hashrate_calls{};
    std::array<int, MONITOR_COUNTER_CHAINS> temperature_calls{};
    std::array<int, MONITOR_COUNTER_CHAINS> fan_calls{};
    std::array<int, MONITOR_COUNTER_CHAINS> chip_status_calls{};
    std::array<int, MONITOR_COUNTER_CHAINS> heartbeat_calls{};
};

monitor_tables &monitor_state();

// printf into a string.
std::string monitor_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints one whole line (or several) of the observers on standard output.
void monitor_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Adds one to a chain's counter and returns the new count (0 for chains
// without a counter).
int count_call(std::array<int, MONITOR_COUNTER_CHAINS> &counters, const backend_runtime *rt);
