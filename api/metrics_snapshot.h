// The figures one scrape of the metrics endpoint reports, copied out of the
// daemon's records in one short pass so that the text is formatted without
// any of the daemon's locks held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct metrics_chip {
    bool has_temperature = false; // the monitor has read this chip's sensors
    float temp_local = 0;         // first sensor position, degrees Celsius
    float temp_remote = 0;        // second sensor position
    bool alive = false;           // answered the address scan
};

struct metrics_chain {
    int chain = 0;
    double rate_5s = 0; // hashes per second
    double rate_avg = 0;
    double rate_theory = 0;
    uint64_t nonces = 0;
    uint64_t hardware_errors = 0;
    int chips = 0; // the chain's chip count
    int chips_detected = 0;
    int chips_alive = 0;
    std::vector<metrics_chip> chip;
};

struct metrics_pool {
    int index = 0;
    std::string url;
    bool up = false;
    bool active = false;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t stale = 0;
    double difficulty = 0;
    uint64_t connections = 0;
    uint64_t failovers = 0;
};

// The process's own figures; valid false when /proc could not be read.
struct metrics_process {
    bool valid = false;
    double resident_bytes = 0;
    double virtual_bytes = 0;
    double cpu_seconds = 0;
    double open_fds = 0;
    double max_fds = 0;
    double threads = 0;
    double start_time_seconds = 0; // since the epoch
};

struct metrics_snapshot {
    std::string version;
    std::string revision;
    std::string algorithm;
    double uptime_seconds = 0;
    std::vector<metrics_chain> chains;
    std::vector<int> fan_rpm;
    int fan_duty = -1; // percent; -1 before the monitor set one
    uint64_t stale_dropped = 0;
    std::vector<metrics_pool> pools;
    metrics_process process;
};

// Reads the daemon's records: the monitor's status records and the chain
// counters (as the API's stats command does), the pool table and the share
// counters.
metrics_snapshot metrics_collect();

// Reads the process figures from /proc and the resource limits.
metrics_process metrics_read_process();
