// Process-wide settings of the daemon. They are written while the command
// line and configuration files are read, before any thread starts; the few
// that threads read later are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/log.h" // opt_log_level, use_syslog, use_colors live with the logger

// Algorithm index, also the frontend/backend runtime type.
inline constexpr int ALGO_BEAM = 0;
inline constexpr int ALGO_GRIN29 = 1;
inline constexpr int ALGO_VBK = 2;
inline constexpr int ALGO_AE = 3;
inline constexpr int ALGO_COUNT = 4;
extern const char *const algo_names[ALGO_COUNT];

extern int num_cpus;
extern int opt_algo;
extern std::string opt_api_allow; // empty: none
extern int opt_api_port;
extern bool opt_api_remote;
// The metrics endpoint: its port (0: off), the numeric address it listens
// on (empty: 127.0.0.1 only) and its allow list (the API's syntax; empty:
// every client that reaches the address).
extern int opt_metrics_port;
extern std::string opt_metrics_host;
extern std::string opt_metrics_allow;
extern bool opt_background;
extern std::atomic<bool> opt_debug;
extern double opt_diff_factor;
extern bool opt_redirect;
extern bool opt_extranonce;
extern std::atomic<bool> opt_protocol;
extern std::atomic<bool> opt_quiet;
extern int opt_retries;
extern int opt_fail_pause;
extern std::atomic<int> opt_scantime;
extern int opt_timeout;
extern int64_t opt_affinity;
extern int opt_priority;
extern const char *opt_version_path; // kept by reference to the argument

// Protection of the hardware (read by the monitor's thread).
inline constexpr int TEMP_LIMIT_DEFAULT = 100; // degrees; 0 switches the protection off
inline constexpr int TEMP_LIMIT_MAX = 150;     // above this no chip survives to read it
inline constexpr int FAN_FLOOR_DEFAULT = 300;  // rpm; 0 switches the fan check off
inline constexpr int FAN_FLOOR_MAX = 30000;    // the tachometer's top reading
extern std::atomic<int> opt_temp_limit;
extern std::atomic<int> opt_fan_floor;

// Settings no option sets; the API reports them.
extern std::atomic<int> opt_log_interval;
extern std::atomic<int> opt_queue;
extern std::atomic<int> opt_expiry;
extern std::atomic<int> opt_corvane_work_mode;
extern std::atomic<bool> opt_fail_only;

// Gives every setting above its start-up value (done once before main;
// the unit tests call it between tests so that none leaks into the next).
void settings_reset_defaults();

// Writes the current algorithm's name into buf.
void get_currentalgo(char *buf, size_t size);
