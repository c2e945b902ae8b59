// Formats a snapshot in the text exposition format (version 0.0.4). The
// families are one table, so that each gets its HELP and TYPE exactly once
// and in a fixed order, whatever samples it has.
#include "api/metrics_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/general/utf8_sequence.h"

namespace
{

// A number as the exposition writes it: the shortest text that reads back
// to the same double; NaN and the infinities by their names.
void append_value(std::string &out, double v)
{
    // to_chars would write this in lower case as "nan" and the infinities as "inf", so both are
    // caught before it runs.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 32 leave room.
    std::array<char, 32> buf{};
    // to_chars ignores the locale, so the decimal mark stays a point. It takes the shorter of
    // plain and exponent form: 4096 gives "4096", 10000000 gives "1e+07". It writes no terminating
    // NUL, hence the length from end.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), ec == std::errc() ? static_cast<size_t>(end - buf.data()) : 0);
    // A sample line without a value would be malformed, so a failed conversion still leaves a
    // readable one.
    if (ec != std::errc())
        out += "NaN";
}

// Counters have their own overload because a double holds whole numbers exactly only up to 2^53.
// The largest uint64_t has 20 digits, so the buffer of 24 always suffices.
void append_value(std::string &out, uint64_t v)
{
    std::array<char, 24> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), ec == std::errc() ? static_cast<size_t>(end - buf.data()) : 0);
}

// The value is held raw; sample() escapes it. The name is written as it stands, so it must already
// be a valid label name; the callers here pass literals.
struct label {
    const char *name;
    std::string value;
};

// Appends one whole sample line. Name "talvern_chain_chips", label chain "2" and value 63 give:
// talvern_chain_chips{chain="2"} 63. With no labels the braces are left out. The type of value
// picks the number format, so what a field lambda returns decides how its family is printed.
template <typename T>
void sample(std::string &out, const char *name, std::initializer_list<label> labels, T value)
{
    out += name;
    if (labels.size() != 0) {
        out += '{';
        bool first = true;
        for (const label &l : labels) {
            if (!first)
                out += ',';
            first = false;
            out += l.name;
            out += "=\"";
            // The one place where label values are escaped. A caller that escaped its value too
            // would double the backslashes.
            out += metrics_escape_label(l.value);
            out += '"';
        }
        out += '}';
    }
    out += ' ';
    // The casts choose the overload: a plain int converts equally well to double and uint64_t, and
    // the call would be ambiguous. Integers must not be negative here, as -1 would come out as
    // 18446744073709551615.
    if constexpr (std::is_floating_point_v<T>)
        append_value(out, static_cast<double>(value));
    else
        append_value(out, static_cast<uint64_t>(value));
    out += '\n';
}

// For label text only; unlike a sample's integer value, a negative number keeps its sign here.
std::string num(int v)
{
    return std::to_string(v);
}

// One sample per chain of a chain field.
template <typename F>
void per_chain(const metrics_snapshot &s, const char *name, std::string &out, F field)
{
    // The label is the chain's own id, not its position in the vector: metrics_collect leaves out
    // a chain whose status it cannot read, and positions would then shift to other chains.
    for (const metrics_chain &c : s.chains)
        sample(out, name, {{"chain", num(c.chain)}}, field(c));
}

// The index keeps the series apart when two pools share a URL; two samples with equal name and
// labels would clash.
template <typename F>
void per_pool(const metrics_snapshot &s, const char *name, std::string &out, F field)
{
    for (const metrics_pool &p : s.pools)
        sample(out, name, {{"pool", num(p.index)}, {"url", p.url}}, field(p));
}

// metrics_read_process sets valid as its last step, so an early return there withdraws the samples
// of all the process families together. Fields not yet filled would otherwise show as real zeros.
template <typename F>
void process_value(const metrics_snapshot &s, const char *name, std::string &out, F field)
{
    if (s.process.valid)
        sample(out, name, {}, field(s.process));
}

// Writes two samples for each chip with a reading, told apart by the sensor label. The chip label
// is the position in the chain's vector, the same numbering as in chip_alive, so the two families
// can be joined.
void chip_temperatures(const metrics_snapshot &s, const char *name, std::string &out)
{
    for (const metrics_chain &c : s.chains)
        for (size_t i = 0; i < c.chip.size(); i++) {
            const metrics_chip &chip = c.chip[i];
            // Skipped rather than reported as 0, which would look like a measured temperature.
            if (!chip.has_temperature)
                continue;
            std::string chain = num(c.chain), index = std::to_string(i);
            // The float is widened and then printed with the double's digits: 45.5 stays 45.5,
            // while 45.1 becomes 45.099998474121094.
            sample(out, name, {{"chain", chain}, {"chip", index}, {"sensor", "local"}},
                   static_cast<double>(chip.temp_local));
            sample(out, name, {{"chain", chain}, {"chip", index}, {"sensor", "remote"}},
                   static_cast<double>(chip.temp_remote));
        }
}

// Unlike the temperatures, every chip gets a sample. Until the chain mines, metrics_collect does
// not read the chip bitmask, and all its chips show 0.
void chip_alive(const metrics_snapshot &s, const char *name, std::string &out)
{
    for (const metrics_chain &c : s.chains)
        for (size_t i = 0; i < c.chip.size(); i++)
            sample(out, name, {{"chain", num(c.chain)}, {"chip", std::to_string(i)}},
                   c.chip[i].alive ? 1 : 0);
}

void fan_speed(const metrics_snapshot &s, const char *name, std::string &out)
{
    // A negative speed becomes 0 because sample() casts integers to unsigned.
    for (size_t i = 0; i < s.fan_rpm.size(); i++)
        sample(out, name, {{"fan", std::to_string(i)}}, s.fan_rpm[i] < 0 ? 0 : s.fan_rpm[i]);
}

// Rows hold name, type, help and the function that writes the samples, and are printed in this
// order. The function gets the name as an argument, so its samples match the HELP and TYPE lines.
// Counters carry the suffix _total; a new row needs a name of its own.
constexpr metrics_family FAMILIES[] = {
    {"talvern_build_info", "gauge", "Build of the running daemon (value always 1).",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // Sample values are numbers, so these texts travel as labels. An algorithm index out of
         // range leaves its label in place with an empty value.
         sample(out, name,
                {{"version", s.version}, {"revision", s.revision}, {"algorithm", s.algorithm}}, 1);
     }},
    {"talvern_uptime_seconds", "gauge", "Seconds since the daemon started.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         sample(out, name, {}, s.uptime_seconds);
     }},
    {"talvern_chain_hash_rate_5s_hashes_per_second", "gauge",
     "Hash rate of the chain over the latest five-second sample.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.rate_5s; });
     }},
    {"talvern_chain_hash_rate_average_hashes_per_second", "gauge",
     "Mean hash rate of the chain since mining started.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.rate_avg; });
     }},
    {"talvern_chain_hash_rate_theoretical_hashes_per_second", "gauge",
     "Hash rate the chain's cores, chips and clock should give.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.rate_theory; });
     }},
    {"talvern_chain_nonces_total", "counter", "Nonces the chain's chips found.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.nonces; });
     }},
    {"talvern_chain_hardware_errors_total", "counter",
     "Hardware errors, difficulty mismatches, repeated nonces and CRC errors of the chain.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.hardware_errors; });
     }},
    {"talvern_chain_chips", "gauge", "Chips the chain is built with.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.chips; });
     }},
    {"talvern_chain_chips_detected", "gauge", "Chips that answered the chain's address scan.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_chain(s, name, out, [](const metrics_chain &c) { return c.chips_detected; });
     }},
    {"talvern_chain_chips_alive", "gauge", "Chips of the chain that are not dead.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // Counted from the same bitmask as the alive flags of the chips, so it is 0 until the
         // chain mines.
         per_chain(s, name, out, [](const metrics_chain &c) { return c.chips_alive; });
     }},
    {"talvern_stale_answers_dropped_total", "counter",
     "Answers dropped unsent because their job had ended.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // Comes from the daemon's own total, not from adding up the stale counts of the pools.
         sample(out, name, {}, s.stale_dropped);
     }},
    {"talvern_chip_temperature_celsius", "gauge",
     "Chip temperature at each sensor position, degrees Celsius.", chip_temperatures},
    {"talvern_chip_alive", "gauge",
     "Whether the chip answered the address scan (1) or is dead (0).", chip_alive},
    {"talvern_fan_speed_rpm", "gauge", "Fan speed as read from the tachometer.", fan_speed},
    {"talvern_fan_duty_ratio", "gauge", "Fan duty the health monitor last set (0 to 1).",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // A duty of 0 is a real setting and is reported; only the negative "not set yet" yields
         // no sample. Dividing by 100.0 keeps the fraction, so 45 gives 0.45 where integer
         // division would give 0.
         if (s.fan_duty >= 0)
             sample(out, name, {}, s.fan_duty / 100.0);
     }},
    {"talvern_pool_up", "gauge", "Whether the pool is usable (1) or idle (0).",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.up ? 1 : 0; });
     }},
    {"talvern_pool_active", "gauge", "Whether the daemon mines for this pool now.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // Set by comparing each pool with the current one, so at most one pool shows 1.
         per_pool(s, name, out, [](const metrics_pool &p) { return p.active ? 1 : 0; });
     }},
    {"talvern_pool_shares_accepted_total", "counter", "Shares the pool accepted.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.accepted; });
     }},
    {"talvern_pool_shares_rejected_total", "counter", "Shares the pool rejected.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.rejected; });
     }},
    {"talvern_pool_shares_stale_total", "counter",
     "Answers for this pool dropped because their job had ended.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.stale; });
     }},
    {"talvern_pool_difficulty", "gauge", "Share difficulty the pool set.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.difficulty; });
     }},
    {"talvern_pool_connections_total", "counter", "Connections opened to the pool.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.connections; });
     }},
    {"talvern_pool_failovers_total", "counter", "Times mining moved from this pool to another.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         per_pool(s, name, out, [](const metrics_pool &p) { return p.failovers; });
     }},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         process_value(s, name, out, [](const metrics_process &p) { return p.resident_bytes; });
     }},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         process_value(s, name, out, [](const metrics_process &p) { return p.virtual_bytes; });
     }},
    {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         process_value(s, name, out, [](const metrics_process &p) { return p.cpu_seconds; });
     }},
    {"process_open_fds", "gauge", "Number of open file descriptors.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         process_value(s, name, out, [](const metrics_process &p) { return p.open_fds; });
     }},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // An unlimited descriptor limit appears as a very large number, not as +Inf.
         process_value(s, name, out, [](const metrics_process &p) { return p.max_fds; });
     }},
    {"process_threads", "gauge", "Number of threads of the process.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         process_value(s, name, out, [](const metrics_process &p) { return p.threads; });
     }},
    {"process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.",
     [](const metrics_snapshot &s, const char *name, std::string &out) {
         // Boot time plus ticks since boot: 1700000000 and 12345 ticks at 100 per second give
         // 1700000123.45.
         process_value(s, name, out, [](const metrics_process &p) { return p.start_time_seconds; });
     }},
};

} // namespace

// A view of the static table, not a copy, so it stays valid for the life of the program.
std::span<const metrics_family> metrics_families()
{
    return FAMILIES;
}

// Makes any bytes fit between the quotes of a label: backslash, quote and new line are escaped,
// invalid UTF-8 is replaced, the rest is copied. For example a"b\c becomes a\"b\\c.
std::string metrics_escape_label(std::string_view value)
{
    std::string out;
    // A lower bound only: an escape takes two bytes for one and a replacement three, so the string
    // may still grow.
    out.reserve(value.size());
    while (!value.empty()) {
        size_t n = utf8_sequence(value);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for the one byte that starts no valid sequence
            // Dropping just one byte lets the scan resume at the next, so a valid character right
            // after a bad byte is kept.
            value.remove_prefix(1);
            continue;
        }
        if (n == 1 && value[0] == '\\')
            out += "\\\\";
        else if (n == 1 && value[0] == '"')
            out += "\\\"";
        else if (n == 1 && value[0] == '\n')
            out += "\\n";
        else
            out.append(value.substr(0, n));
        // n is at least 1 here, so each pass shortens the view and the loop ends.
        value.remove_prefix(n);
    }
    return out;
}

// Appends to out without clearing it, so the caller passes an empty string for a complete reply.
// It works on the snapshot alone and takes no lock.
void metrics_format(const metrics_snapshot &s, std::string &out)
{
    for (const metrics_family &f : FAMILIES) {
        out += "# HELP ";
        out += f.name;
        out += ' ';
        out += f.help; // constant texts without backslashes or new lines
        out += "\n# TYPE ";
        out += f.name;
        out += ' ';
        out += f.type;
        out += '\n';
        // The samples must follow their own HELP and TYPE lines directly, as the format keeps each
        // family in one group. A function that writes nothing leaves just those two lines.
        f.samples(s, f.name, out);
    }
}
