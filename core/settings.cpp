// The daemon's settings with their defaults, written while the command line and
// configuration files are read.
#include "core/settings.h"

#include <cstdio>

// Holds the process-wide settings with their start-up values and turns the algorithm index into
// its name. The table order must follow the ALGO_ constants, since opt_algo indexes it directly.
const char *const algo_names[ALGO_COUNT] = {"beam", "grin29", "vbk", "ae"};

int num_cpus = 1;
int opt_algo = ALGO_GRIN29;
std::string opt_api_allow;
int opt_api_port = 4028;
bool opt_api_remote = false;
bool opt_background = false;
std::atomic<bool> opt_debug{false};
double opt_diff_factor = 1.0;
bool opt_redirect = true;
// startup_check_pools turns this off for beam and grin29.
bool opt_extranonce = true;
std::atomic<bool> opt_protocol{false};
std::atomic<bool> opt_quiet{false};
int opt_retries = 3;
int opt_fail_pause = 10;
std::atomic<int> opt_scantime{5};
int opt_timeout = 300;
// -1 makes startup_bind_cpus leave the affinity alone.
int64_t opt_affinity = -1;
int opt_priority = 0;
const char *opt_version_path = nullptr;

std::atomic<int> opt_log_interval{5};
std::atomic<int> opt_queue{1};
std::atomic<int> opt_expiry{120};
std::atomic<int> opt_corvane_work_mode{2};
std::atomic<bool> opt_fail_only{false};

void get_currentalgo(char *buf, size_t size)
{
    // opt_algo must stay below ALGO_COUNT; longer names are cut to fit.
    snprintf(buf, size, "%s", algo_names[opt_algo]);
}
