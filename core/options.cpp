// Command line and JSON configuration files: each option is checked and stored
// in a setting or in the pool table; the usage text and its exit status.
#include "core/options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <arpa/inet.h>
#include <getopt.h>
#include <memory>
#include <set>
#include <strings.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/general/json_ref.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/startup.h"

pool_slot_counters pool_slots;

const char *const usage_text = R"(Usage: TALVERN [OPTIONS]
Options:
  -a, --algo=ALGO       specify the algorithm to use
                          beam         Equihash(150,5)
                          grin29       Cuckaroo29
                          vbk          VBlake2
  -o, --url=URL         URL of mining server
  -O, --userpass=U:P    username:password pair for mining server
  -u, --user=USERNAME   username for mining server
  -p, --pass=PASSWORD   password for mining server
  -r, --retries=N       number of times to retry if a network call fails
                          (default: retry indefinitely)
  -R, --retry-pause=N   time to pause between retries, in seconds (default: 30)
  -T, --timeout=N       timeout for long poll and stratum (default: 300 seconds)
  -s, --scantime=N      upper bound on time spent scanning current work when
                          long polling is unavailable, in seconds (default: 5)
  -f, --diff-factor     Divide req. difficulty by this factor (std is 1.0)
  -m, --diff-multiplier Multiply difficulty by this factor (std is 1.0)
      --no-extranonce   disable Stratum extranonce support
      --no-redirect     ignore requests to change the URL of the mining server
  -q, --quiet           disable per-thread hashmeter output
      --no-color        disable colored output
  -D, --debug           enable debug output
  -P, --protocol-dump   verbose dump of protocol-level activities
  -S, --syslog          use system log for output messages
  -B, --background      run the miner in the background
      --cpu-affinity    set process affinity to cpu core(s), mask 0x3 for cores 0 and 1
      --cpu-priority    set process priority (default: 0 idle, 2 normal to 5 highest)
  -b, --api-bind        IP/Port for the miner API (default: 127.0.0.1:4028)
      --api-remote      Allow remote control
  -c, --config=FILE     load a JSON-format configuration file
  -V, --version         display version information and exit
  -h, --help            display this help text and exit
)";

namespace
{

// Table order is also the order parse_config looks keys up in.
const struct option options[] = {
    {"algo", 1, nullptr, 'a'},
    {"api-bind", 1, nullptr, 'b'},
    {"api-remote", 0, nullptr, OPT_API_REMOTE},
    {"background", 0, nullptr, 'B'},
    {"cert", 1, nullptr, OPT_CERT},
    {"config", 1, nullptr, 'c'},
    {"cpu-affinity", 1, nullptr, OPT_CPU_AFFINITY},
    {"cpu-priority", 1, nullptr, OPT_CPU_PRIORITY},
    {"no-color", 0, nullptr, OPT_NO_COLOR},
    {"debug", 0, nullptr, 'D'},
    {"diff-factor", 1, nullptr, 'f'},
    {"diff-multiplier", 1, nullptr, 'm'},
    {"help", 0, nullptr, 'h'},
    {"metrics-allow", 1, nullptr, OPT_METRICS_ALLOW},
    {"metrics-bind", 1, nullptr, OPT_METRICS_BIND},
    {"no-redirect", 0, nullptr, OPT_NO_REDIRECT},
    {"no-extranonce", 0, nullptr, OPT_NO_EXTRANONCE},
    {"pass", 1, nullptr, 'p'},
    {"protocol", 0, nullptr, 'P'},
    {"protocol-dump", 0, nullptr, 'P'},
    {"quiet", 0, nullptr, 'q'},
    {"retries", 1, nullptr, 'r'},
    {"retry-pause", 1, nullptr, 'R'},
    {"scantime", 1, nullptr, 's'},
    {"show-diff", 0, nullptr, OPT_SHOW_DIFF},
    {"hide-diff", 0, nullptr, OPT_HIDE_DIFF},
    {"syslog", 0, nullptr, 'S'},
    {"temp-limit", 1, nullptr, OPT_TEMP_LIMIT},
    {"fan-floor", 1, nullptr, OPT_FAN_FLOOR},
    {"timeout", 1, nullptr, 'T'},
    {"url", 1, nullptr, 'o'},
    {"user", 1, nullptr, 'u'},
    {"userpass", 1, nullptr, 'O'},
    {"pools", 1, nullptr, OPT_POOLS},
    {"version", 0, nullptr, 'V'},
    {"version-file", 1, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// A configuration file may load further files. Each file is loaded once,
// known by its real path, so a file that includes itself (directly or
// through another) or is named twice adds its pools only once. The depth
// cut-off stays as a last guard for very long chains of distinct files.
constexpr int CONFIG_NESTING_MAX = 16;
int config_depth = 0;
std::set<std::string> config_files_loaded;
std::set<std::string> config_files_open; // the files whose loading is under way

// Texts taken from configuration files; options may keep pointers into them.
std::deque<std::string> config_texts;

// The long name of an option code, for messages.
const char *option_name(int code);

// Ends with the usage hint after saying which option's value was refused
// and why, so that a typing error in a long configuration is found at once.
[[noreturn]] void refuse_value(int code, const char *arg, const char *why)
{
    fprintf(stderr, "invalid value for --%s -- '%s' (%s)\n", option_name(code), arg, why);
    usage_exit(1);
    abort(); // usage_exit does not return
}

// The pool of the next slot of one of the four counters, created on demand.
pool *next_slot_pool(int &counter)
{
    counter++;
    if (counter > total_pools) {
        if (!add_pool()) {
            log_error_text("Failed to malloc pool in add_pool");
            usage_exit(1);
        }
    }
    return pools[counter - 1].get();
}

bool has_prefix_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Overwrites the tail of an argument with zero bytes so that nothing of a
// secret stays readable in the process's argument area.
void zero_tail(char *from, char *old_end)
{
    if (from < old_end)
        memset(from, 0, static_cast<size_t>(old_end - from));
}

// The port after the first colon of the host part, as the transport reads
// it (strtol with base 0); a text that is not wholly a number, or a number
// outside 1-65535, would otherwise be cut to 16 bits when connecting.
bool port_is_valid(const char *host_part)
{
    const char *colon = strchr(host_part, ':');
    if (!colon)
        return true; // no port at all: the pool stays unusable and is reported as such
    const char *text = colon + 1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 0);
    return end != text && *end == '\0' && errno == 0 && value >= 1 && value <= 65535;
}

void parse_url(char *arg)
{
    pool *p = next_slot_pool(pool_slots.url);
    char *old_end = arg + strlen(arg);
    char *scheme_end = strstr(arg, "://");
    char *host = scheme_end ? scheme_end + 3 : arg;

    char *at = strrchr(arg, '@');
    if (at && at >= host) {
        std::string creds(host, at);
        size_t colon = creds.find(':');
        if (colon != std::string::npos) {
            p->rpc_userpass = creds;
            p->rpc_user = creds.substr(0, colon);
            p->rpc_pass = creds.substr(colon + 1);
            // Hide the password in the caller's argument: a single x in its
            // place, the rest (from the @ on) moved up behind it.
            char *pw = host + colon + 1;
            if (pw < at) {
                *pw = 'x';
                memmove(pw + 1, at, strlen(at) + 1);
                at = pw + 1;
                zero_tail(at + strlen(at) + 1, old_end + 1);
            }
        } else {
            p->rpc_user = creds;
        }
        host = at + 1;
    }

    if (!scheme_end) {
        if (*host == '\0') {
            fprintf(stderr, "invalid URL -- '%s'\n", arg);
            p->rpc_url.clear();
            p->short_url = 0;
            p->has_stratum = false;
            return;
        }
        p->rpc_url = std::string("stratum+tcp://") + host;
        p->short_url = strlen("stratum+tcp://");
    } else {
        if (!has_prefix_nocase(arg, "http://") && !has_prefix_nocase(arg, "https://") &&
            !has_prefix_nocase(arg, "stratum+tcp://")) {
            fprintf(stderr, "unknown protocol -- '%s'\n", arg);
            return;
        }
        std::string scheme(arg, scheme_end + 3);
        p->rpc_url = scheme + host;
        p->short_url = scheme.size();
    }
    p->has_stratum = has_prefix_nocase(p->rpc_url.c_str(), "stratum");
    if (!port_is_valid(p->short_url_text())) {
        fprintf(stderr, "invalid port -- '%s'\n", arg);
        usage_exit(1);
    }
}

void parse_user(const char *arg)
{
    if (pool_slots.userpass) {
        log_error_text("Use only user + pass or userpass, but not both");
        return;
    }
    next_slot_pool(pool_slots.user)->rpc_user = std::string(arg);
}

void parse_pass(char *arg)
{
    if (pool_slots.userpass) {
        log_error_text("Use only user + pass or userpass, but not both");
        return;
    }
    next_slot_pool(pool_slots.pass)->rpc_pass = std::string(arg);
    // Hide the password from the process list.
    size_t n = strlen(arg);
    if (n) {
        arg[0] = 'x';
        memset(arg + 1, 0, n - 1);
    }
}

void parse_userpass(char *arg)
{
    if (pool_slots.user || pool_slots.pass) {
        log_error_text("Use only user + pass or userpass, but not both");
        return;
    }
    pool *p = next_slot_pool(pool_slots.userpass);
    std::string text(arg);
    p->rpc_userpass = text;

    // The first and second runs of characters without a colon.
    size_t u0 = text.find_first_not_of(':');
    if (u0 == std::string::npos) {
        log_error_text("Failed to find : delimited user info");
    } else {
        size_t u1 = text.find(':', u0);
        p->rpc_user = text.substr(u0, u1 == std::string::npos ? std::string::npos : u1 - u0);
        size_t p0 = u1 == std::string::npos ? std::string::npos : text.find_first_not_of(':', u1);
        if (p0 == std::string::npos) {
            p->rpc_pass = std::string();
        } else {
            size_t p1 = text.find(':', p0);
            p->rpc_pass = text.substr(p0, p1 == std::string::npos ? std::string::npos : p1 - p0);
        }
    }

    if (char *colon = strchr(arg, ':')) {
        *colon = 'x';
        memset(colon + 1, 0, strlen(colon + 1));
    }
}

void parse_algo(const char *arg)
{
    for (int i = 0; i < ALGO_COUNT; i++) {
        if (strcasecmp(arg, algo_names[i]) == 0) {
            opt_algo = i;
            return;
        }
    }
    applog(LOG_LEVEL_ERR, "Unknown algo parameter '%s'", arg);
    usage_exit(1);
}

// The API port: digits only, 0 to 65535. A sign, a space or a larger
// number would otherwise be read loosely and cut to 16 bits, putting the
// API on a port nobody asked for.
int api_port_of(const char *arg, const char *text)
{
    size_t n = strlen(text);
    bool digits = n > 0 && n <= 5 && strspn(text, "0123456789") == n;
    if (!digits || strtol(text, nullptr, 10) > 65535)
        refuse_value('b', arg, "the port must be a number from 0 to 65535");
    return static_cast<int>(strtol(text, nullptr, 10));
}

void parse_api_bind(const char *arg)
{
    if (const char *colon = strchr(arg, ':')) {
        int port = api_port_of(arg, colon + 1);
        if (colon != arg)
            opt_api_allow.assign(arg, colon);
        opt_api_port = port;
    } else if (strchr(arg, '.')) {
        opt_api_allow = arg;
    } else {
        opt_api_port = api_port_of(arg, arg);
    }
}

// [ADDR:]PORT of the metrics endpoint; ADDR is a numeric IPv4 address or an
// IPv6 address in brackets. A malformed value is an option error: an
// operator who asked for the endpoint must not get a daemon without it.
void parse_metrics_bind(const char *arg)
{
    std::string text(arg);
    std::string host;
    std::string port = text;
    if (size_t colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        in6_addr a6;
        in_addr a4;
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1 &&
            inet_pton(AF_INET6, host.c_str(), &a6) != 1) {
            fprintf(stderr, "invalid metrics address -- '%s'\n", arg);
            usage_exit(1);
        }
    }
    char *end = nullptr;
    errno = 0;
    long value = strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
        fprintf(stderr, "invalid metrics port -- '%s'\n", arg);
        usage_exit(1);
    }
    opt_metrics_host = host;
    opt_metrics_port = static_cast<int>(value);
}

void parse_cpu_affinity(const char *arg)
{
    int64_t mask;
    if (const char *hex = strstr(arg, "0x")) {
        mask = static_cast<int64_t>(strtoul(hex, nullptr, 16));
    } else {
        mask = strtoll(arg, nullptr, 10);
        if (mask < 0)
            return;
    }
    // A bit at or above the CPU count leaves the process unbound; from 32
    // CPUs on every 32-bit mask passes.
    if (num_cpus < 32 && (static_cast<uint64_t>(mask) >> num_cpus) != 0)
        return;
    opt_affinity = mask;
}

// Reads an integer option within [lo, hi] (decimal; text after the number
// is ignored) or ends with the usage hint and the reason. A text without a
// number is refused rather than read as 0.
int ranged(int code, const char *arg, long lo, long hi)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(arg, &end, 10);
    if (end == arg) {
        refuse_value(code, arg, "not a number");
    }
    if (errno == ERANGE || v < lo || v > hi) {
        std::string why = "out of range " + std::to_string(lo) + " to " + std::to_string(hi);
        refuse_value(code, arg, why.c_str());
    }
    return static_cast<int>(v);
}

// A difficulty factor: a finite number other than 0.
double factor(int code, const char *arg)
{
    char *end = nullptr;
    double d = strtod(arg, &end);
    if (end == arg)
        refuse_value(code, arg, "not a number");
    if (d == 0 || !std::isfinite(d))
        refuse_value(code, arg, "a finite number other than 0");
    return d;
}

// Reads a whole number within [lo, hi] for the named option, or says what
// is wrong with it and ends with status 1: a protection limit that silently
// became something else would leave the hardware unguarded.
int limit_value(const char *name, const char *arg, long lo, long hi, const char *unit)
{
    char *end = nullptr;
    errno = 0;
    const long v = strtol(arg, &end, 10);
    if (end == arg || *end != '\0' || errno != 0 || v < lo || v > hi) {
        applog(LOG_LEVEL_ERR, "--%s: '%s' is not a whole number of %s from %ld to %ld", name, arg,
               unit, lo, hi);
        usage_exit(1);
    }
    return static_cast<int>(v);
}

// The file's real path, or the path as given when it has none (a missing
// file, which the loader then reports).
std::string config_file_key(const char *path)
{
    char *real = realpath(path, nullptr);
    if (!real)
        return path;
    std::string key(real);
    free(real);
    return key;
}

void load_config_file(const char *path)
{
    const std::string key = config_file_key(path);
    if (config_files_open.count(key)) {
        applog(LOG_LEVEL_ERR, "Configuration file %s includes itself, not loaded again", path);
        return;
    }
    if (config_files_loaded.count(key)) {
        applog(LOG_LEVEL_WARNING, "Configuration file %s already loaded, not loaded again", path);
        return;
    }
    if (config_depth >= CONFIG_NESTING_MAX) {
        applog(LOG_LEVEL_ERR, "Configuration file %s nested more than %d deep, not loaded", path,
               CONFIG_NESTING_MAX);
        return;
    }
    json_error_t err;
    json_ref val;
    // A FIFO, a device or a directory is refused before it is read: reading
    // one could wait for ever or never end.
    if (int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat st;
        bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (!regular) {
            close(fd);
            fprintf(stderr, "Configuration file %s is not a regular file\n", path);
            usage_exit(1);
        }
        val = json_ref(json_loadfd(fd, 0, &err));
        close(fd);
    } else {
        val = json_ref(json_load_file(path, 0, &err)); // reports why it cannot be opened
    }
    if (!val) {
        if (err.line > 0)
            fprintf(stderr, "%s:%d: %s\n", path, err.line, err.text);
        else
            fprintf(stderr, "%s\n", err.text);
        return;
    }
    config_files_loaded.insert(key);
    config_files_open.insert(key);
    config_depth++;
    parse_config(val.get(), path);
    config_depth--;
    config_files_open.erase(key);
}

const char *option_name(int code)
{
    for (const struct option *opt = options; opt->name; opt++)
        if (opt->val == code)
            return opt->name;
    return "?";
}

} // namespace

void parse_arg(int code, char *arg)
{
    switch (code) {
    case 'a':
        parse_algo(arg);
        break;
    case 'b':
        parse_api_bind(arg);
        break;
    case OPT_API_REMOTE:
        opt_api_remote = true;
        break;
    case OPT_METRICS_BIND:
        parse_metrics_bind(arg);
        break;
    case OPT_METRICS_ALLOW:
        opt_metrics_allow = arg;
        break;
    case 'B':
        opt_background = true;
        use_colors = false;
        break;
    case 'c':
        load_config_file(arg);
        break;
    case OPT_CPU_AFFINITY:
        parse_cpu_affinity(arg);
        break;
    case OPT_CPU_PRIORITY:
        opt_priority = ranged(code, arg, 0, 5);
        break;
    case OPT_NO_COLOR:
        use_colors = false;
        break;
    case 'C':
        break;
    case 'D':
        opt_debug = true;
        opt_log_level = LOG_LEVEL_DEBUG;
        break;
    case 'f':
        opt_diff_factor = factor(code, arg);
        break;
    case 'm':
        opt_diff_factor = 1.0 / factor(code, arg);
        break;
    case 'h':
        usage_exit(0);
    case OPT_NO_REDIRECT:
        opt_redirect = false;
        break;
    case OPT_NO_EXTRANONCE:
        opt_extranonce = false;
        break;
    case 'p':
        parse_pass(arg);
        break;
    case 'P':
        opt_protocol = true;
        break;
    case 'q':
        opt_quiet = true;
        break;
    case 'r':
        opt_retries = ranged(code, arg, -1, 9999);
        break;
    case 'R':
        opt_fail_pause = ranged(code, arg, 1, 9999);
        break;
    case 's':
        opt_scantime = ranged(code, arg, 1, 9999);
        break;
    case 'S':
        use_syslog = true;
        use_colors = false;
        break;
    case 'T':
        opt_timeout = ranged(code, arg, 1, 99999);
        break;
    case OPT_TEMP_LIMIT:
        opt_temp_limit = limit_value("temp-limit", arg, 0, TEMP_LIMIT_MAX, "degrees");
        break;
    case OPT_FAN_FLOOR:
        opt_fan_floor = limit_value("fan-floor", arg, 0, FAN_FLOOR_MAX, "rpm");
        break;
    case 'o':
        parse_url(arg);
        break;
    case 'u':
        parse_user(arg);
        break;
    case 'O':
        parse_userpass(arg);
        break;
    case 'V':
        show_version_and_exit();
    case 'v':
        opt_version_path = arg;
        break;
    default: // unknown option, missing argument, cert, show-diff, hide-diff, pools, x
        usage_exit(1);
    }
}

void parse_config(json_t *config, const char *path)
{
    (void)path;
    if (!json_is_object(config))
        return;
    for (const struct option *opt = options; opt->name; opt++) {
        json_t *val = json_object_get(config, opt->name);
        if (!val)
            continue;
        if (!opt->has_arg) {
            if (json_is_true(val)) {
                char empty[1] = "";
                parse_arg(opt->val, empty);
            } else if (!json_is_false(val)) {
                // "yes", 1 or null would otherwise be dropped without a word,
                // leaving the operator sure the switch is on.
                fprintf(stderr, "invalid value for \"%s\" in a configuration file (true or false)\n",
                        opt->name);
                usage_exit(1);
            }
            continue;
        }
        if (json_is_string(val)) {
            // parse_arg may keep the pointer (version-file), so the copy lives
            // as long as the process.
            config_texts.emplace_back(json_string_value(val));
            parse_arg(opt->val, config_texts.back().data());
        } else if (json_is_integer(val)) {
            // The whole number is passed: cut to its low 32 bits, an enormous
            // value could wrap into the option's range and be taken.
            json_int_t n = json_integer_value(val);
            std::string text = n >= INT32_MIN && n <= INT32_MAX
                                   ? std::to_string(static_cast<int>(n))
                                   : std::to_string(static_cast<long long>(n));
            parse_arg(opt->val, text.data());
        } else if (json_is_real(val)) {
            std::string text(std::snprintf(nullptr, 0, "%f", json_real_value(val)) + 1, '\0');
            snprintf(text.data(), text.size(), "%f", json_real_value(val));
            parse_arg(opt->val, text.data());
        } else if (json_is_array(val)) {
            size_t index;
            json_t *elem;
            json_array_foreach(val, index, elem)
            {
                if (json_is_object(elem))
                    parse_config(elem, nullptr);
                else
                    applog(LOG_LEVEL_ERR, "JSON %s array value invalid", opt->name);
            }
        } else {
            applog(LOG_LEVEL_ERR, "JSON option %s invalid", opt->name);
        }
    }
}

void forget_loaded_config_files()
{
    config_files_loaded.clear();
    config_files_open.clear();
}

void scan_command_line(int argc, char *argv[])
{
    int key;
    while ((key = getopt_long(argc, argv, short_options, options, nullptr)) != -1)
        parse_arg(key, optarg);
    if (optind < argc) {
        fprintf(stderr, "%s: unsupported non-option argument -- '%s'\n", argv[0], argv[optind]);
        usage_exit(1);
    }
}

namespace
{

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void get_defconfig_path(char *buf, size_t size, const char *argv0)
{
    std::string found;
    const char *home = getenv("HOME");
    std::string home_text = home ? home : "";

    // The home-directory file, then the same name built with backslashes
    // (the form older releases looked for, kept so such a file still counts).
    std::string candidates[2] = {home_text + "/.dravenor/dravenor-conf.json",
                                 home_text + "\\.dravenor\\dravenor-conf.json"};
    for (const auto &c : candidates) {
        if (home && file_exists(c)) {
            found = c;
            break;
        }
    }

    if (found.empty() && argv0) {
        const char *slash = strrchr(argv0, '/');
        const char *bslash = strrchr(argv0, '\\');
        const char *sep = slash > bslash ? slash : bslash;
        if (sep) {
            std::string dir(argv0, sep);
            const char *s = dir.find('\\') != std::string::npos ? "\\" : "/";
            std::string c = dir + s + "dravenor-conf.json";
            if (file_exists(c))
                found = c;
        }
    }

    if (size == 0)
        return;
    snprintf(buf, size, "%s", found.c_str());
}

void usage_exit(int status)
{
    if (status == 0) {
        printf("%s\n", usage_text);
        fflush(stdout);
    } else {
        fprintf(stderr, "Try `TALVERN_MINER --help' for more information.\n");
    }
    // Not exit(): after start-up has begun, threads of the chains, the pools
    // and the HAL may still run and use static objects (see proper_exit).
    proper_exit(status);
}

void show_version_and_exit()
{
    printf(" built with GCC ");
    printf("%s", "4.7.4");
    printf(" the Jul 12 2019\n");
    printf(" compiled for ARM NEON\n");
    printf(" config features: ARM ARMv5E NEON\n");
    printf("jansson/%s ", "2.6");
    printf("\n");
    proper_exit(0);
}
