// The health monitor's status records: one per chain, refreshed by the
// monitor's tasks on the task timer thread and copied out by the API.
//
// Locking: every record and the system figures are guarded by one mutex
// inside monitor_status.cpp. The timer thread updates a record through
// monitor_status_update() (a short critical section around a copy); readers
// always get a whole, consistent copy. Nothing else is nested inside it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

struct backend_runtime;

inline constexpr int MONITOR_MAX_CHAINS = 32;
inline constexpr int MONITOR_MAX_CHIPS = 16; // entries of the temperature arrays
inline constexpr int MONITOR_MAX_FANS = 16;

// One chain's figures, fields in the order the API reports them.
struct monitor_status {
    std::array<float, MONITOR_MAX_CHIPS> temp_local{};
    std::array<float, MONITOR_MAX_CHIPS> temp_out_pcb{}; // never written
    std::array<float, MONITOR_MAX_CHIPS> temp_remote{};
    std::array<float, MONITOR_MAX_CHIPS> temp_out_chip{}; // never written
    int temp_count = 0;
    float rate_5s = 0;
    float rate_2min = 0;
    float rate_avg = 0;
    double rate_theory = 0;
    int good_chips = 0;
    std::string chip_text = "?"; // one character per chip, at most 255
    int freq = 0;
    int errors = 0;
    int fan_count = 0; // kept in chain 0's record
    std::array<int, MONITOR_MAX_FANS> fan_speed{};
    // Per chip whether both of its readings arrived in the last round; the
    // temperatures of the others are no temperature.
    std::array<bool, MONITOR_MAX_CHIPS> temp_answered{};
    // Why the protection holds the chain ("" while it does not).
    std::string guard_text;
};

// The whole machine: sums over the chains of the created-runtime table.
struct monitor_system_status {
    int chain_num = 0;
    int fan_count = 0;
    std::array<int, MONITOR_MAX_FANS> fan_speed{};
    double rate_5s = 0;
    double rate_avg = 0;
    double rate_theory = 0;
    int64_t errors = 0;
};

// Copies the chain's record (by the runtime's device_id) into *buffer.
// Returns 0, or -1 for a null argument or a device_id out of range.
int read_status_from_monitor(monitor_status *buffer, const backend_runtime *runtime);

// Fills *out from the records of the chains in the created-runtime table.
void read_system_status_from_monitor(monitor_system_status *out);

// Writer side, for the monitor's tasks: runs fn on the chain's record under
// the status lock. Keep fn short: no chip traffic inside it.
void monitor_status_update(int device_id, const std::function<void(monitor_status &)> &fn);

// Puts every record back to its start state (chip text "?").
void monitor_status_reset();
