// The command line of talvern-sim.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/regmap.h"
#include "sim/sim.h"

namespace
{

// Turns the command line into a sim_options. sim_parse_options splits each argument into a name
// and a value, checks the value in the branch for that name, and collects results in a local copy
// that reaches the caller only when everything has passed. Limits that depend on two options are
// checked after the loop, so the options can come in any order.
constexpr int MAX_CHIPS = 256;
constexpr int Q3_SLOTS = 8;  // bits 31..24 of the plug register
constexpr int Q5_SLOTS = 16; // bits 15..0

// Ranges and defaults are plain text here: a change to MAX_CHIPS or the slot counts alters the
// parser but not this help.
const char usage_text[] =
    "Usage: talvern-sim --dir DIR [--family q3|q5] [--slots LIST] [--chips N]\n"
    "                   [--chip-baud RATE] [--timing on|off] [--faults FILE] [--seed N]\n"
    "                   [--events FILE] [--lag-scale F]\n"
    "\n"
    "Emulates a control board with hash boards for talvern and talvern-upgrade.\n"
    "Serves the FPGA register bus on DIR/fpga.sock and the control interface on\n"
    "DIR/control.sock, writes DIR/hal_conf.json and a GPIO tree under DIR/gpio,\n"
    "prints the environment a client needs and then \"ready\", and runs until\n"
    "SIGINT or SIGTERM.\n"
    "\n"
    "  --dir DIR          directory for the sockets and files (created if missing)\n"
    "  --family q3|q5     board family: plug register layout and register map\n"
    "                     (default q5)\n"
    "  --slots LIST       plugged hash boards, comma-separated slot numbers\n"
    "                     (default 0,1; q3: 0..7, q5: 0..15); each board's chain\n"
    "                     is on the link of its slot number\n"
    "  --chips N          chips per chain, 1..256 (default 4)\n"
    "  --chip-baud RATE   chip-side link speed at power-up and after a chain reset\n"
    "                     (default 3125000; one of 115200 460800 921600 1562500\n"
    "                     3125000 6250000 12500000 25000000)\n"
    "  --timing on|off    on: bytes move at the link rate and the FPGA reset takes\n"
    "                     a few reads; off: everything as fast as possible\n"
    "                     (default on)\n"
    "  --faults FILE      control commands to run before serving, one per line\n"
    "  --seed N           seed of the made-up answers and injected errors\n"
    "                     (default 1)\n"
    "  --lag-scale F      factor on the die and board temperature lags (15 s,\n"
    "                     20 s) and the fans' 2 s spin-up lag, above 0 and at\n"
    "                     most 1, for tests that should not wait them out\n"
    "                     (default 1)\n"
    "  --events FILE      append a timeline of work packets and nonce replies\n"
    "                     (JSON lines, wall-clock stamps) for latency measurements\n"
    "  --help             this text\n";

// The whole text must be one decimal number within lo..hi: "12x" fails because strtoll stops at
// the x, and a number too big for long long fails through errno. Empty text needs its own test,
// since strtoll then also ends at the terminator. *out stays untouched on failure.
bool parse_number(const std::string &text, long long lo, long long hi, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// "0,1" gives {0, 1}, and empty text is valid and means no boards. An empty item as in "0,,1"
// fails in parse_number, and a repeated slot is refused. On failure the list may hold the items
// read so far.
bool parse_slots(const std::string &text, std::vector<int> *slots)
{
    slots->clear();
    if (text.empty())
        return true;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        long long slot = 0;
        // The wider q5 range applies here because --family may still follow; sim_parse_options
        // checks the q3 limit at the end.
        if (!parse_number(item, 0, Q5_SLOTS - 1, &slot))
            return false;
        if (std::find(slots->begin(), slots->end(), slot) != slots->end())
            return false;
        slots->push_back(static_cast<int>(slot));
    }
    // getline yields no empty item after a final comma, so "0,1," would pass the loop as two good
    // slots; this test refuses it.
    return text.back() != ',';
}

} // namespace

const char *sim_usage()
{
    return usage_text;
}

// Returns 0 with *out filled, 1 after printing the help, or -1 with *error set. main relies on the
// sign to choose its exit code.
int sim_parse_options(int argc, char **argv, sim_options *out, std::string *error)
{
    sim_options opt;
    bool have_dir = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(usage_text, stdout);
            fflush(stdout);
            return 1;
        }
        // Accepts "--chips=8" and "--chips 8". The second form takes the next argument as the
        // value whatever it looks like. With "=", the value may be empty, which --slots allows and
        // --dir refuses.
        std::string name = arg, value;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            *error = "option " + arg + " needs a value (or is unknown)";
            return -1;
        }
        long long n = 0;
        bool ok = true;
        if (name == "--dir") {
            opt.dir = value;
            have_dir = !value.empty();
            ok = have_dir;
        } else if (name == "--family") {
            ok = value == "q3" || value == "q5";
            opt.q3 = value == "q3";
        } else if (name == "--slots") {
            ok = parse_slots(value, &opt.slots);
        } else if (name == "--chips") {
            // On failure n is still 0 and that 0 is stored, which does no harm: the !ok test below
            // returns before opt is copied out.
            ok = parse_number(value, 1, MAX_CHIPS, &n);
            opt.chips = static_cast<int>(n);
        } else if (name == "--chip-baud") {
            // The UINT32_MAX bound keeps the cast from cutting off high bits, so a huge number
            // cannot turn into a known rate.
            ok = parse_number(value, 1, UINT32_MAX, &n) && sim_baud_known(static_cast<uint32_t>(n));
            opt.chip_baud = static_cast<uint32_t>(n);
        } else if (name == "--timing") {
            ok = value == "on" || value == "off";
            opt.timing = value == "on";
        } else if (name == "--lag-scale") {
            char *end = nullptr;
            errno = 0;
            opt.lag_scale = strtod(value.c_str(), &end);
            // Zero is refused, and so is "nan", which strtod accepts but for which both
            // comparisons are false.
            ok = !value.empty() && *end == '\0' && errno == 0 && opt.lag_scale > 0 &&
                 opt.lag_scale <= 1;
        } else if (name == "--faults") {
            opt.faults_file = value;
            ok = !value.empty();
        } else if (name == "--events") {
            opt.events_file = value;
            ok = !value.empty();
        } else if (name == "--seed") {
            char *end = nullptr;
            errno = 0;
            opt.seed = strtoull(value.c_str(), &end, 10);
            // strtoull takes a minus sign and wraps, so "-1" would become the largest seed; the
            // first-character test refuses it.
            ok = !value.empty() && *end == '\0' && errno == 0 && value[0] != '-';
        } else {
            *error = "unknown option " + name;
            return -1;
        }
        if (!ok) {
            *error = "bad value for " + name + ": " + value;
            return -1;
        }
    }
    if (!have_dir) {
        *error = "--dir DIR is required";
        return -1;
    }
    // Runs after the loop so that "--slots 9 --family q3" fails the same way as the reverse order.
    if (opt.q3)
        for (int slot : opt.slots)
            if (slot >= Q3_SLOTS) {
                *error = "slot " + std::to_string(slot) + " does not exist on q3 (0..7)";
                return -1;
            }
    *out = opt;
    return 0;
}
