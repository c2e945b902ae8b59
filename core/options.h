// Command line and JSON configuration files. Both roads end in parse_arg,
// which validates a value and stores it in a setting or in the pool table.
#pragma once

#include <cstddef>
#include <jansson.h>
#include <string>

// Codes of the long-only options.
enum option_code {
    OPT_CERT = 1001,
    OPT_NO_COLOR = 1002,
    OPT_NO_REDIRECT = 1009,
    OPT_NO_EXTRANONCE = 1012,
    OPT_SHOW_DIFF = 1013,
    OPT_HIDE_DIFF = 1014,
    OPT_CPU_AFFINITY = 1020,
    OPT_CPU_PRIORITY = 1021,
    OPT_API_REMOTE = 1030,
    OPT_POOLS = 1031,
    OPT_TEMP_LIMIT = 1040,
    OPT_FAN_FLOOR = 1041,
    OPT_METRICS_BIND = 1042,
    OPT_METRICS_ALLOW = 1043,
};

inline constexpr const char *short_options = "Sa:b:Bc:CDf:hm:p:Px:qr:R:s:T:o:u:O:V";

extern const char *const usage_text;

// Pool-slot counters of the url, user, pass and userpass options: the n-th
// of each, wherever given, lands in pool n-1.
struct pool_slot_counters {
    int url = 0;
    int user = 0;
    int pass = 0;
    int userpass = 0;
};
extern pool_slot_counters pool_slots;

void scan_command_line(int argc, char *argv[]);
// `arg` may be rewritten in place to hide a password from the process list.
void parse_arg(int code, char *arg);
void parse_config(json_t *config, const char *path);
// Forgets which configuration files were loaded (each is loaded only once
// per process), for in-process callers that start over.
void forget_loaded_config_files();
// Writes the default configuration file's path into buf, or "" when none exists.
void get_defconfig_path(char *buf, size_t size, const char *argv0);
[[noreturn]] void usage_exit(int status);
[[noreturn]] void show_version_and_exit();
