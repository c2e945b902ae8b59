// The daemon's process-wide settings and their start-up values.
#include "core/settings.h"

#include <cstdio>

const char *const algo_names[ALGO_COUNT] = {"beam", "grin29", "vbk", "ae"};

// Defined without values: settings_reset_defaults() below is the one place
// that gives each setting its start-up value.
int num_cpus;
int opt_algo;
std::string opt_api_allow;
int opt_api_port;
bool opt_api_remote;
bool opt_background;
std::atomic<bool> opt_debug;
double opt_diff_factor;
bool opt_redirect;
bool opt_extranonce;
std::atomic<bool> opt_protocol;
std::atomic<bool> opt_quiet;
int opt_retries;
int opt_fail_pause;
std::atomic<int> opt_scantime;
int opt_timeout;
int64_t opt_affinity;
int opt_priority;
const char *opt_version_path;
std::atomic<int> opt_temp_limit;
std::atomic<int> opt_fan_floor;
int opt_metrics_port;
std::string opt_metrics_host;
std::string opt_metrics_allow;

std::atomic<int> opt_log_interval;
std::atomic<int> opt_queue;
std::atomic<int> opt_expiry;
std::atomic<int> opt_corvane_work_mode;
std::atomic<bool> opt_fail_only;

void settings_reset_defaults()
{
    num_cpus = 1;
    opt_algo = ALGO_GRIN29;
    opt_api_allow.clear();
    opt_api_port = 4028;
    opt_api_remote = false;
    opt_metrics_port = 0;
    opt_metrics_host.clear();
    opt_metrics_allow.clear();
    opt_background = false;
    opt_debug = false;
    opt_diff_factor = 1.0;
    opt_redirect = true;
    opt_extranonce = true;
    opt_protocol = false;
    opt_quiet = false;
    opt_retries = 3;
    opt_fail_pause = 10;
    opt_scantime = 5;
    opt_timeout = 300;
    opt_affinity = -1;
    opt_priority = 0;
    opt_version_path = nullptr;
    opt_temp_limit = TEMP_LIMIT_DEFAULT;
    opt_fan_floor = FAN_FLOOR_DEFAULT;

    opt_log_interval = 5;
    opt_queue = 1;
    opt_expiry = 120;
    opt_corvane_work_mode = 2;
    opt_fail_only = false;
}

namespace
{

// Runs before main; nothing reads the settings during static
// initialisation.
[[maybe_unused]] const bool settings_at_start = (settings_reset_defaults(), true);

} // namespace

void get_currentalgo(char *buf, size_t size)
{
    snprintf(buf, size, "%s", algo_names[opt_algo]);
}
