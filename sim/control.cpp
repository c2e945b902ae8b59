// The emulator's control interface: one command per line (words or JSON), one
// JSON reply each, from one table that drives both dispatch and help.
#include "sim/control.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <jansson.h>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <utility>
#include <vector>

#include "common/general/exact_io.h"
#include "common/general/hex_text.h"
#include "common/general/json_ref.h"
#include "sim/board.h"
#include "sim/hw.h"
#include "sim/platform_files.h"

namespace
{

// A control line longer than this is refused and the connection closed.
constexpr size_t MAX_LINE = 65536;
// Number of frames that traffic returns when no count is given.
constexpr size_t TRAFFIC_DEFAULT = 16;

// Arguments of one command, kept as text whichever form they came in, so both parsers feed the
// same handlers. Conversion and range checks happen later, in get_int, get_double and get_choice.
struct ctl_args {
    std::vector<std::pair<std::string, std::string>> values;

    // Returns nullptr for an argument that was not given, which handlers tell apart from an empty
    // value. The pointer leads into values, so it is good only while args lives and nothing more
    // is added to it.
    const std::string *find(const char *name) const
    {
        for (const auto &[key, value] : values)
            if (key == name)
                return &value;
        return nullptr;
    }
};

using ctl_fn = bool (*)(sim_board &board, const ctl_args &args, json_t *reply, std::string *error);

// One row of the command table. run_line calls run with board.lock held, the board advanced and
// "ok": true already in reply. A handler that returns false must fill *error, because its reply is
// then thrown away.
struct ctl_command {
    const char *name;
    const char *params; // in the order of the word form; a trailing '?' marks an optional one
    const char *help;
    ctl_fn run;
};

// ---- arguments -----------------------------------------------------------

bool get_int(const ctl_args &args, const char *name, long long lo, long long hi, long long *out,
             std::string *error)
{
    // On failure *out keeps its old value, so a caller can preset a default and skip this call
    // when an optional argument is absent.
    const std::string *text = args.find(name);
    if (!text) {
        *error = std::string("missing ") + name;
        return false;
    }
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale value from an earlier call
    // would make a good number look bad.
    errno = 0;
    // Base 0 lets the prefix choose the base: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    long long v = strtoll(text->c_str(), &end, 0);
    // The empty test is needed because strtoll("") returns 0 with end at the terminator, which
    // would otherwise pass as a zero. The test of *end refuses trailing text such as "12x".
    if (text->empty() || *end != '\0' || errno != 0 || v < lo || v > hi) {
        *error = "bad " + std::string(name) + ": " + *text;
        return false;
    }
    *out = v;
    return true;
}

// Works like get_int for real numbers, with both bounds inclusive and *out untouched on failure.
bool get_double(const ctl_args &args, const char *name, double lo, double hi, double *out,
                std::string *error)
{
    const std::string *text = args.find(name);
    if (!text) {
        *error = std::string("missing ") + name;
        return false;
    }
    char *end = nullptr;
    double v = strtod(text->c_str(), &end);
    // isfinite has to be tested apart from the range: strtod accepts "nan", and both comparisons
    // with a NaN are false, so it would slip through. An overflowing number comes back as infinity
    // and is stopped here too.
    if (text->empty() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        *error = "bad " + std::string(name) + ": " + *text;
        return false;
    }
    *out = v;
    return true;
}

// One of the words in choices (nullptr-terminated); its index in *out.
bool get_choice(const ctl_args &args, const char *name, const char *const *choices, int *out,
                std::string *error)
{
    const std::string *text = args.find(name);
    if (!text) {
        *error = std::string("missing ") + name;
        return false;
    }
    // The match is exact and case-sensitive. Callers cast the index to an enum or compare it with
    // a number, so the order of the words in choices carries meaning.
    for (int i = 0; choices[i]; ++i) {
        if (*text == choices[i]) {
            *out = i;
            return true;
        }
    }
    *error = "bad " + std::string(name) + ": " + *text;
    return false;
}

// A missing argument is not "all". Callers that want a missing one to mean everything test for
// that themselves.
bool is_all(const std::string *text)
{
    return text && (*text == "*" || *text == "all");
}

// The chains named by "link": one link number, or * for every chain.
bool select_links(sim_board &board, const ctl_args &args, bool optional,
                  std::vector<sim_link *> *out, std::string *error)
{
    const std::string *text = args.find("link");
    // Links without a chain are passed over, so the result holds only links whose chain can be
    // dereferenced. On a board with no chains this succeeds with an empty list.
    if ((optional && !text) || is_all(text)) {
        for (sim_link &link : board.links)
            if (link.chain)
                out->push_back(&link);
        return true;
    }
    // A missing link that is not optional also lands here, and get_int reports it.
    long long n = 0;
    if (!get_int(args, "link", 0, SIM_LINKS - 1, &n, error))
        return false;
    sim_link &link = board.links[static_cast<size_t>(n)];
    // Naming a link without a chain is an error, whereas * quietly skips it. This keeps the
    // promise that each selected link has a chain.
    if (!link.chain) {
        *error = "no chain on link " + std::to_string(n);
        return false;
    }
    out->push_back(&link);
    return true;
}

// The chips named by "link" and "chip" (* for all of either).
bool select_chips(sim_board &board, const ctl_args &args, std::vector<sim_chip *> *out,
                  std::string *error)
{
    // The chips are returned as pointers into the chains' own vectors, so changes made through
    // them reach the board. They stay good only as long as those vectors are not resized.
    std::vector<sim_link *> links;
    if (!select_links(board, args, false, &links, error))
        return false;
    const std::string *text = args.find("chip");
    for (sim_link *link : links) {
        std::vector<sim_chip> &chips = link->chain->chips;
        if (!text || is_all(text)) { // only optional chips can be missing
            for (sim_chip &chip : chips)
                out->push_back(&chip);
            continue;
        }
        long long n = 0;
        // The range is checked against each chain in turn. With link * and chip 5, one chain of
        // only four chips makes the whole command fail, even if the others have a chip 5. Callers
        // select before they change anything, so such a failure leaves the board as it was.
        if (!get_int(args, "chip", 0, static_cast<long long>(chips.size()) - 1, &n, error))
            return false;
        out->push_back(&chips[static_cast<size_t>(n)]);
    }
    return true;
}

// For commands whose reply describes a single chip. Wildcards are refused up front, even where
// they would match just one chip.
sim_chip *one_chip(sim_board &board, const ctl_args &args, std::string *error)
{
    if (is_all(args.find("link")) || is_all(args.find("chip"))) {
        *error = "name one link and one chip";
        return nullptr;
    }
    std::vector<sim_chip *> chips;
    if (!select_chips(board, args, &chips, error))
        return nullptr;
    return chips.front();
}

// ---- replies -------------------------------------------------------------

void set(json_t *obj, const char *key, json_t *value)
{
    // json_object_set_new takes over the reference to value, also when it fails, so callers build
    // values inline and never release them. A NULL value is refused by the library and leaves the
    // key out of the reply.
    json_object_set_new(obj, key, value);
}

// JSON integers in jansson are signed 64-bit, so values up to 2^63 - 1 keep their number.
json_t *num(uint64_t v)
{
    return json_integer(static_cast<json_int_t>(v));
}

// Indexed by the enum's value. cmd_chip turns an index into its own word list back into a
// chip_health, so the two lists must keep the same order, or a chip set to "dead" would be
// reported under another name.
const char *health_name(chip_health h)
{
    static const char *const names[] = {"ok", "dead", "silent", "slow"};
    return names[static_cast<int>(h)];
}

// Builds a new object owned by the caller, who passes it on to the reply's list.
json_t *chip_json(const sim_chip &chip)
{
    json_t *c = json_object();
    set(c, "position", json_integer(chip.position));
    set(c, "addr", chip.has_addr ? json_integer(chip.addr) : json_null());
    set(c, "baud", num(chip.baud));
    set(c, "health", json_string(health_name(chip.health)));
    set(c, "cores", num(chip.regs[CHIP_REG_CORES]));
    set(c, "ticket_mask", num(chip.regs[CHIP_REG_TICKET_MASK]));
    set(c, "temp_board", json_real(chip.temp_board));
    set(c, "temp_chip", json_real(chip.temp_chip));
    set(c, "sensor", json_string(chip.sensor_broken ? "broken" : "ok"));
    set(c, "rate", json_real(chip.rate));
    set(c, "corrupt", json_integer(chip.corrupt));
    // A chip has no work after chip_soft_reset, which drops it, and "work" is then null.
    // "searched" is the raw search_next, which that reset puts back to search_origin and not
    // necessarily to zero.
    if (chip.work) {
        json_t *w = json_object();
        set(w, "algo", json_string(chip.work->algo->name));
        set(w, "slot", json_integer(chip.work->slot));
        set(w, "searched", num(chip.search_next));
        set(c, "work", w);
    } else {
        set(c, "work", json_null());
    }
    const sim_chip_counters &k = chip.count;
    json_t *n = json_object();
    set(n, "commands", num(k.commands));
    set(n, "not_understood", num(k.not_understood));
    set(n, "reg_replies", num(k.reg_replies));
    set(n, "works", num(k.works));
    set(n, "answers", num(k.answers));
    set(n, "hw_errors", num(k.hw_errors));
    set(n, "mismatches", num(k.mismatches));
    set(n, "repeats", num(k.repeats));
    set(n, "corrupted", num(k.corrupted));
    set(n, "dropped", num(k.dropped));
    set(c, "counters", n);
    return c;
}

// Dereferences link.chain without a test, so it may be given only links that select_links
// returned. The three FIFO and line sizes and "stalled" are the present state rather than counts,
// and clear does not change them.
json_t *link_counters_json(const sim_link &link)
{
    json_t *l = json_object();
    set(l, "link", json_integer(link.index));
    set(l, "tx_bytes", num(link.count.tx_bytes));
    set(l, "tx_dropped", num(link.count.tx_dropped));
    set(l, "rx_bytes", num(link.count.rx_bytes));
    set(l, "rx_dropped", num(link.count.rx_dropped));
    set(l, "tx_fifo", num(link.tx_fifo.size()));
    set(l, "rx_fifo", num(link.rx_fifo.size()));
    set(l, "rx_line", num(link.rx_wire.size()));
    set(l, "stalled", json_boolean(link.stalled));
    // The counts above belong to the link and these to the chain behind it. They live in separate
    // structures, so cmd_clear has to zero both.
    const sim_chain_counters &k = link.chain->count;
    set(l, "commands", num(k.commands));
    set(l, "bad_crc", num(k.bad_crc));
    set(l, "works", num(k.works));
    set(l, "bad_work_crc", num(k.bad_work_crc));
    set(l, "unknown_work", num(k.unknown_work));
    set(l, "pages", num(k.pages));
    set(l, "junk_bytes", num(k.junk_bytes));
    set(l, "reset_bytes", num(k.reset_bytes));
    set(l, "replies", num(k.replies));
    set(l, "answers", num(k.answers));
    set(l, "line_dropped", num(k.line_dropped));
    return l;
}

// ---- commands ------------------------------------------------------------

bool cmd_help(sim_board &, const ctl_args &, json_t *reply, std::string *);

// The reply already says ok. Like any other command, ping still advances the board to the present
// before it answers.
bool cmd_ping(sim_board &, const ctl_args &, json_t *, std::string *)
{
    return true;
}

// Reports the options the board was set up with together with its present state. Links without a
// chain are left out of "chains", so a reader must go by the "link" field and not by the position
// in the array.
bool cmd_status(sim_board &board, const ctl_args &, json_t *reply, std::string *)
{
    set(reply, "family", json_string(board.opt.q3 ? "q3" : "q5"));
    json_t *slots = json_array();
    for (int s : board.opt.slots)
        json_array_append_new(slots, json_integer(s));
    set(reply, "slots", slots);
    set(reply, "chips", json_integer(board.opt.chips));
    set(reply, "timing", json_boolean(board.opt.timing));
    set(reply, "seed", num(board.opt.seed));
    set(reply, "chip_baud", num(board.opt.chip_baud));
    set(reply, "host_baud", num(board.host_baud));
    set(reply, "plug", num(board.plug));
    set(reply, "bus_reads", num(board.count.reads));
    set(reply, "bus_writes", num(board.count.writes));
    json_t *chains = json_array();
    for (const sim_link &link : board.links) {
        if (!link.chain)
            continue;
        json_t *c = json_object();
        set(c, "link", json_integer(link.index));
        set(c, "chips", num(link.chain->chips.size()));
        set(c, "in_reset", json_boolean(link.chain->in_reset));
        json_array_append_new(chains, c);
    }
    set(reply, "chains", chains);
    return true;
}

// The selection comes before the array is built, so a failed one has no JSON to release.
bool cmd_chips(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    std::vector<sim_chip *> chips;
    if (!select_chips(board, args, &chips, error))
        return false;
    json_t *list = json_array();
    for (const sim_chip *chip : chips)
        json_array_append_new(list, chip_json(*chip));
    set(reply, "chips", list);
    return true;
}

// Goes through chip_read_reg, so CHIP_REG_ADDR gives the chip's current address and not the stored
// register slot. The chip is read as const, so asking does not disturb the emulation.
bool cmd_reg(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    long long reg = 0;
    sim_chip *chip = one_chip(board, args, error);
    if (!chip || !get_int(args, "reg", 0, 255, &reg, error))
        return false;
    set(reply, "value", num(chip_read_reg(*chip, static_cast<uint8_t>(reg))));
    return true;
}

bool cmd_core(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    long long core = 0, reg = 0;
    sim_chip *chip = one_chip(board, args, error);
    if (!chip || !get_int(args, "core", 0, SIM_CORES - 1, &core, error) ||
        !get_int(args, "reg", 0, 255, &reg, error))
        return false;
    // The key holds the core above the low eight bits and the register in them: core 3, register
    // 0x12 gives 0x0312. Looking it up with find leaves the map unchanged, and a register with no
    // entry reads as 0.
    auto it = chip->core_regs.find(static_cast<uint16_t>(core << 8 | reg));
    set(reply, "value", num(it == chip->core_regs.end() ? 0 : it->second));
    return true;
}

// Without a link argument this covers every link that has a chain.
bool cmd_counters(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    std::vector<sim_link *> links;
    if (!select_links(board, args, true, &links, error))
        return false;
    json_t *list = json_array();
    for (const sim_link *link : links)
        json_array_append_new(list, link_counters_json(*link));
    set(reply, "links", list);
    return true;
}

// Whole accesses (a board's or one link's own words) as integers.
json_t *whole(double count)
{
    return num(static_cast<uint64_t>(count));
}

// Register accesses since start by owner (bus_accesses): the board's, and per
// link with a chain or with accesses its own words' and its share of the words
// it shares with other links.
bool cmd_accesses(sim_board &board, const ctl_args &, json_t *reply, std::string *)
{
    const sim_bus_accesses counts = bus_accesses(board);
    json_t *b = json_object();
    set(b, "reads", whole(counts.board.reads));
    set(b, "writes", whole(counts.board.writes));
    set(reply, "board", b);
    json_t *list = json_array();
    for (const sim_link &link : board.links) {
        const sim_access_count &own = counts.own[static_cast<size_t>(link.index)];
        const sim_access_count &shared = counts.shared[static_cast<size_t>(link.index)];
        // A link without a chain is still listed once it has any access of either kind, so traffic
        // to an unpopulated link is not hidden.
        if (!link.chain && own.reads + own.writes + shared.reads + shared.writes == 0)
            continue;
        json_t *l = json_object();
        set(l, "link", json_integer(link.index));
        set(l, "chain", json_boolean(link.chain != nullptr));
        set(l, "reads", whole(own.reads));
        set(l, "writes", whole(own.writes));
        set(l, "shared_reads", json_real(shared.reads));
        set(l, "shared_writes", json_real(shared.writes));
        json_array_append_new(list, l);
    }
    set(reply, "links", list);
    return true;
}

// Returns the newest frames in the order they are stored, oldest of them first.
bool cmd_traffic(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    std::vector<sim_link *> links;
    // Stays in force when count is absent, since get_int is then not called.
    long long count = TRAFFIC_DEFAULT;
    if (!select_links(board, args, false, &links, error) ||
        (args.find("count") && !get_int(args, "count", 0, SIM_TRAFFIC_KEEP, &count, error)))
        return false;
    // The number of selected links is tested, not the word given, so * is accepted on a board with
    // a single chain.
    if (links.size() != 1) {
        *error = "name one link";
        return false;
    }
    const std::deque<sim_frame_record> &traffic = links.front()->chain->traffic;
    json_t *list = json_array();
    // Skips all but the last count frames: with 20 stored and count 16 it starts at 4. The
    // comparison comes first because with 5 stored the unsigned subtraction 5 - 16 would wrap to a
    // huge index.
    size_t first = traffic.size() > static_cast<size_t>(count)
                       ? traffic.size() - static_cast<size_t>(count)
                       : 0;
    for (size_t i = first; i < traffic.size(); ++i) {
        // The stored time is divided by 1000 for t_us and the rest is dropped, so 1999 becomes 1.
        json_t *f = json_object();
        set(f, "t_us", json_integer(traffic[i].t / 1000));
        set(f, "dir", json_string(traffic[i].from_host ? "host" : "chip"));
        set(f, "hex", json_string(hex_text(traffic[i].bytes).c_str()));
        json_array_append_new(list, f);
    }
    set(reply, "frames", list);
    return true;
}

// Resets statistics only: registers, work, health and queued bytes stay as they are. Without a
// link it clears every chain.
bool cmd_clear(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_link *> links;
    if (!select_links(board, args, true, &links, error))
        return false;
    for (sim_link *link : links) {
        link->count = {};
        link->chain->count = {};
        link->chain->traffic.clear();
        for (sim_chip &chip : link->chain->chips)
            chip.count = {};
    }
    return true;
}

bool cmd_chip(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    // The index is cast straight to chip_health, so this order must follow the enum and match
    // health_name.
    static const char *const states[] = {"ok", "dead", "silent", "slow", nullptr};
    std::vector<sim_chip *> chips;
    int state = 0;
    // Both arguments are checked before the first chip is touched, so a bad state changes no chip.
    if (!select_chips(board, args, &chips, error) ||
        !get_choice(args, "state", states, &state, error))
        return false;
    for (sim_chip *chip : chips)
        chip->health = static_cast<chip_health>(state);
    // Wakes whoever waits on work_changed, the same signal chip_write_reg gives after a soft reset
    // or a change of the core enables.
    board.work_changed.notify_all();
    return true;
}

bool cmd_corrupt(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_chip *> chips;
    long long count = 0;
    // The upper bound keeps the later cast to int exact, and -1 is let in as the value for "all
    // replies".
    if (!select_chips(board, args, &chips, error) ||
        !get_int(args, "count", -1, INT32_MAX, &count, error))
        return false;
    // The new count replaces what was left of an earlier one: 5 followed by 3 leaves 3, not 8.
    for (sim_chip *chip : chips)
        chip->corrupt = static_cast<int>(count);
    return true;
}

bool cmd_stall(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const states[] = {"off", "on", nullptr};
    std::vector<sim_link *> links;
    int state = 0;
    if (!select_links(board, args, false, &links, error) ||
        !get_choice(args, "state", states, &state, error))
        return false;
    // The time is read once, so with * all the chains change state at the same instant.
    sim_ns now = board_now(board);
    for (sim_link *link : links)
        link_set_stalled(board, *link, state == 1, now);
    return true;
}

bool cmd_sensor(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const states[] = {"ok", "broken", nullptr};
    std::vector<sim_chip *> chips;
    int state = 0;
    if (!select_chips(board, args, &chips, error) ||
        !get_choice(args, "state", states, &state, error))
        return false;
    // Only the flag changes. The stored temperatures are kept, so chip_json goes on showing them
    // for a broken sensor.
    for (sim_chip *chip : chips)
        chip->sensor_broken = state == 1;
    return true;
}

// Sets both temperatures and pins the chip. Each must lie in 0 to 255 degrees, and nothing is
// changed unless both are good.
bool cmd_temp(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_chip *> chips;
    double board_t = 0, die_t = 0;
    if (!select_chips(board, args, &chips, error) ||
        !get_double(args, "board", 0, 255, &board_t, error) ||
        !get_double(args, "die", 0, 255, &die_t, error))
        return false;
    for (sim_chip *chip : chips) {
        chip->temp_board = board_t;
        chip->temp_chip = die_t;
        board.hw->pinned.insert(chip); // held until temp_model
    }
    return true;
}

// Only removes the pin: the temperatures set by temp are not reset here. Erasing a chip that was
// never pinned does nothing, so the command can be repeated or used with *.
bool cmd_temp_model(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_chip *> chips;
    if (!select_chips(board, args, &chips, error))
        return false;
    for (sim_chip *chip : chips)
        board.hw->pinned.erase(chip);
    return true;
}

bool cmd_ambient(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    double degrees = 0;
    if (!get_double(args, "degrees", -40, 100, &degrees, error))
        return false;
    // Just stores the new value. No chip temperature is recalculated in this command.
    board.hw->ambient = degrees;
    return true;
}

bool cmd_fan(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const states[] = {"ok", "stopped", "notach", nullptr};
    int state = 0;
    long long fan = 0;
    // With * the number is not parsed and fan stays 0, which is harmless because the loop below
    // tests all first. A missing fan is not "all", so get_int reports it.
    const bool all = is_all(args.find("fan"));
    if ((!all && !get_int(args, "fan", 0, SIM_HW_FANS - 1, &fan, error)) ||
        !get_choice(args, "state", states, &state, error))
        return false;
    for (int i = 0; i < SIM_HW_FANS; ++i)
        if (all || i == fan)
            board.hw->fans[static_cast<size_t>(i)].state = static_cast<fan_state>(state);
    return true;
}

bool cmd_cooling(sim_board &board, const ctl_args &, json_t *reply, std::string *)
{
    // Must keep the order used in cmd_fan, since that command stores the index as the fan_state
    // that is looked up here.
    static const char *const states[] = {"ok", "stopped", "notach"};
    // With an empty gpio_root there is no GPIO to switch the fans, so "power" is reported as true
    // whatever fan_power holds.
    const sim_hw &hw = *board.hw;
    set(reply, "ambient", json_real(hw.ambient));
    set(reply, "duty", json_integer(fans_duty(hw)));
    set(reply, "pwm", num(hw.pwm));
    set(reply, "power", json_boolean(hw.gpio_root.empty() || hw.fan_power));
    json_t *fans = json_array();
    for (const sim_fan &fan : hw.fans) {
        json_t *f = json_object();
        set(f, "rpm", json_real(fan.rpm));
        set(f, "state", json_string(states[static_cast<int>(fan.state)]));
        json_array_append_new(fans, f);
    }
    set(reply, "fans", fans);
    return true;
}

// The state index is handed on as the input level argument, 0 for released and 1 for pressed, so
// the order of the words matters. A GPIO value that cannot be written turns into an error reply.
bool cmd_key(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const keys[] = {"reset", "ipreport", nullptr};
    static const char *const states[] = {"released", "pressed", nullptr};
    int key = 0, state = 0;
    if (!get_choice(args, "key", keys, &key, error) ||
        !get_choice(args, "state", states, &state, error))
        return false;
    if (!gpio_set_input(*board.hw, key == 0 ? SIM_GPIO_KEY_RESET : SIM_GPIO_KEY_IPREPORT, state)) {
        *error = "cannot write the key's GPIO value";
        return false;
    }
    return true;
}

bool cmd_gpio(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    long long gpio = 0;
    // The bound keeps the cast to int exact. It does not check that such a GPIO exists: the text
    // from gpio_value is returned as it comes.
    if (!get_int(args, "gpio", 0, 100000, &gpio, error))
        return false;
    set(reply, "value", json_string(gpio_value(*board.hw, static_cast<int>(gpio)).c_str()));
    return true;
}

bool cmd_lcd(sim_board &board, const ctl_args &, json_t *reply, std::string *)
{
    const std::string screen = lcd_screen(*board.hw);
    json_t *lines = json_array();
    // Cuts the screen text into rows of 16 characters, so 64 characters give four lines. Testing i
    // + 16 against the size means a shorter remainder is left out and never read past the end.
    for (size_t i = 0; i + 16 <= screen.size(); i += 16)
        json_array_append_new(lines, json_stringn(screen.data() + i, 16));
    set(reply, "lines", lines);
    return true;
}

bool cmd_rate(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_chip *> chips;
    double rate = 0;
    if (!select_chips(board, args, &chips, error) ||
        !get_double(args, "per_second", 0, 1e6, &rate, error))
        return false;
    // One time for the whole selection, so the new rate starts together on all chosen chips.
    sim_ns now = board_now(board);
    for (sim_chip *chip : chips)
        chip_set_rate(*chip, rate, now);
    return true;
}

bool cmd_inject(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const kinds[] = {"hw", "mismatch", "repeat", nullptr};
    std::vector<sim_chip *> chips;
    int kind = 0;
    long long count = 0;
    if (!select_chips(board, args, &chips, error) ||
        !get_choice(args, "kind", kinds, &kind, error) ||
        !get_int(args, "count", 0, INT32_MAX, &count, error))
        return false;
    for (sim_chip *chip : chips) {
        // Picks which of the chip's three counters to set; the other kinds keep theirs. The count
        // overwrites the old one, so 0 cancels an injection that is still pending.
        int &slot = kind == 0   ? chip->inject_hw
                    : kind == 1 ? chip->inject_mismatch
                                : chip->inject_repeat;
        slot = static_cast<int>(count);
    }
    return true;
}

bool cmd_trace(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    static const char *const states[] = {"off", "on", nullptr};
    int state = 0;
    if (!get_choice(args, "state", states, &state, error))
        return false;
    board.trace = state == 1;
    // The log is emptied when tracing is turned off as well as on, so read it with bus before
    // sending "trace off".
    board.trace_log.clear();
    return true;
}

// Can be used while tracing is running and leaves the log in place, so repeating it may return the
// same accesses again.
bool cmd_bus(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    long long count = SIM_BUS_TRACE_KEEP;
    if (args.find("count") && !get_int(args, "count", 0, SIM_BUS_TRACE_KEEP, &count, error))
        return false;
    const std::deque<sim_bus_access> &log = board.trace_log;
    // Same tail selection as in cmd_traffic: the test guards the unsigned subtraction when fewer
    // accesses are stored than asked for.
    size_t first =
        log.size() > static_cast<size_t>(count) ? log.size() - static_cast<size_t>(count) : 0;
    json_t *list = json_array();
    for (size_t i = first; i < log.size(); ++i) {
        json_t *a = json_object();
        set(a, "op", json_string(log[i].write ? "W" : "R"));
        set(a, "word", num(log[i].word));
        set(a, "value", num(log[i].value));
        json_array_append_new(list, a);
    }
    set(reply, "accesses", list);
    return true;
}

// ---- flash update and PIC controllers (sim/flash.cpp, sim/pic.cpp) --------

bool cmd_flash(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    std::vector<sim_chip *> chips;
    if (!select_chips(board, args, &chips, error))
        return false;
    json_t *list = json_array();
    for (const sim_chip *chip : chips)
        json_array_append_new(list, flash_json(*chip));
    set(reply, "chips", list);
    return true;
}

bool cmd_flashfault(sim_board &board, const ctl_args &args, json_t *, std::string *error)
{
    std::vector<sim_chip *> chips;
    // Zero stands for "no count given", because a given count has to be at least 1.
    long long count = 0;
    const std::string *kind = args.find("kind");
    if (!select_chips(board, args, &chips, error) ||
        (args.find("count") && !get_int(args, "count", 1, INT32_MAX, &count, error)))
        return false;
    // The kind is judged by flash_set_fault, chip by chip, and not by a word list here. A missing
    // kind ends in the same error with an empty name.
    for (sim_chip *chip : chips)
        if (!kind || !flash_set_fault(*chip, *kind, count)) {
            *error = "bad kind: " + (kind ? *kind : std::string());
            return false;
        }
    return true;
}

// Without a state this only reports. With one it sets the state first, so the reply already shows
// the new condition.
bool cmd_pic(sim_board &board, const ctl_args &args, json_t *reply, std::string *error)
{
    std::vector<sim_link *> links;
    if (!select_links(board, args, true, &links, error))
        return false;
    const std::string *state = args.find("state");
    // The list is handed to the reply before it is filled. An early return below then cannot leak
    // it, since it is released with the reply.
    json_t *list = json_array();
    set(reply, "pics", list);
    for (sim_link *link : links) {
        // Not every link needs a controller: those without one are skipped, so "pics" can be
        // shorter than the list of chains.
        sim_pic *pic = pic_of_link(board, link->index);
        if (!pic)
            continue;
        if (state && !pic_set_state(board, *pic, *state)) {
            *error = "bad state: " + *state;
            return false;
        }
        json_array_append_new(list, pic_json(*pic));
    }
    return true;
}

// The single source for dispatch, word parsing, usage messages and help. The names in params must
// be the ones the handler looks up, because parse_words files each value under them. Optional
// parameters have to come last, since words are matched by position alone.
constexpr ctl_command commands[] = {
    {"help", "", "this list", cmd_help},
    {"ping", "", "answers ok", cmd_ping},
    {"status", "", "board family, slots, timing, link speed, chains", cmd_status},
    {"chips", "link chip?", "state, registers of note and counters of chips", cmd_chips},
    {"reg", "link chip reg", "a chip register's value", cmd_reg},
    {"core", "link chip core reg", "a core register's value", cmd_core},
    {"counters", "link?", "FIFO and frame counters of links", cmd_counters},
    {"accesses", "",
     "register accesses since start: the board's, and per link its own words' and its share "
     "of words shared with other links",
     cmd_accesses},
    {"traffic", "link count?", "the last frames on a chain, both ways, in hex", cmd_traffic},
    {"trace", "state", "state on|off: record register accesses (starts empty)", cmd_trace},
    {"bus", "count?", "the last register accesses recorded (op R|W, word, value)", cmd_bus},
    {"clear", "link?", "zeroes counters and forgets traffic", cmd_clear},
    {"chip", "link chip state", "state ok|dead|silent|slow", cmd_chip},
    {"corrupt", "link chip count",
     "damage the checksum of the next count replies (-1: all, 0: stop)", cmd_corrupt},
    {"stall", "link state", "state on|off: the transmit FIFO stops draining", cmd_stall},
    {"sensor", "link chip state", "state ok|broken: the temperature sensor cannot be read",
     cmd_sensor},
    {"temp", "link chip board die", "board and chip temperatures in degrees, held until temp_model",
     cmd_temp},
    {"temp_model", "link chip", "temperatures follow the thermal model again", cmd_temp_model},
    {"ambient", "degrees", "ambient temperature of the thermal model", cmd_ambient},
    {"fan", "fan state", "fan N|*, state ok|stopped|notach (no tachometer signal)", cmd_fan},
    {"cooling", "", "ambient, PWM duty, fan power and fan speeds", cmd_cooling},
    {"key", "key state", "key reset|ipreport, state pressed|released", cmd_key},
    {"gpio", "gpio", "the value file of a GPIO", cmd_gpio},
    {"lcd", "", "the four lines of the LCD screen", cmd_lcd},
    {"rate", "link chip per_second", "made-up grin29/beam answers per second", cmd_rate},
    {"inject", "link chip kind count", "kind hw|mismatch|repeat for the next count vbk/ae answers",
     cmd_inject},
    {"flash", "link chip?", "update mode, protection, images held and CRC status of chips",
     cmd_flash},
    {"flashfault", "link chip kind count?",
     "kind none|erase_stuck|bad_crc|drop (dies after count more pages)", cmd_flashfault},
    {"pic", "link? state?", "PIC controllers; state ok|silent|dead sets a fault", cmd_pic},
};

// Declared ahead of the table because the table refers to it while it in turn reads the table.
bool cmd_help(sim_board &, const ctl_args &, json_t *reply, std::string *)
{
    json_t *list = json_array();
    for (const ctl_command &c : commands) {
        // Gives "chips link chip?: state, ..." for a command with parameters and "ping: answers
        // ok" for one without, where the extra space is left out.
        std::string line = std::string(c.name) + (*c.params ? " " : "") + c.params + ": " + c.help;
        json_array_append_new(list, json_string(line.c_str()));
    }
    set(reply, "commands", list);
    return true;
}

// The name must match exactly. The pointer leads into the constant table and stays good for the
// life of the program; nullptr means there is no such command.
const ctl_command *find_command(const std::string &name)
{
    for (const ctl_command &c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Splits at white space and never yields an empty word. Quotes have no special meaning, so a value
// containing spaces can be sent only in the JSON form.
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// Fills args from the word form: words after the command name in the order
// of its parameters.
bool parse_words(const std::string &line, const ctl_command **command, ctl_args *args,
                 std::string *error)
{
    std::vector<std::string> words = words_of(line);
    // Reached for empty lines and for lines of white space only.
    if (words.empty()) {
        *error = "empty command";
        return false;
    }
    *command = find_command(words[0]);
    if (!*command) {
        *error = "unknown command: " + words[0];
        return false;
    }
    std::vector<std::string> params = words_of((*command)->params);
    // For "link chip?" this counts 1 required parameter out of 2, so one or two arguments are
    // accepted and none or three get the usage message. p.back() is valid because words_of returns
    // no empty words.
    size_t required = 0;
    for (const std::string &p : params)
        required += p.back() != '?';
    if (words.size() - 1 < required || words.size() - 1 > params.size()) {
        *error = std::string("usage: ") + (*command)->name + " " + (*command)->params;
        return false;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        // words[0] is the command, hence the shift by one: "counters 2" pairs words[1] with
        // params[0], drops the '?' of "link?" and stores link = 2.
        std::string name = params[i - 1];
        if (name.back() == '?')
            name.pop_back();
        args->values.emplace_back(name, words[i]);
    }
    return true;
}

// Fills args from an object whose "cmd" names the command. Unlike the word form it does not
// compare the keys with the table: a required value that is absent is noticed by the handler's own
// checks, and a key no handler asks for has no effect.
bool parse_json(const std::string &line, const ctl_command **command, ctl_args *args,
                std::string *error)
{
    json_error_t err;
    json_ref root(json_loads(line.c_str(), 0, &err));
    // Valid JSON that is not an object, such as an array, needs its own message because err
    // describes only parse failures.
    if (!root || !json_is_object(root.get())) {
        *error = root ? "not a JSON object" : std::string("bad JSON: ") + err.text;
        return false;
    }
    const char *name = json_string_value(json_object_get(root.get(), "cmd"));
    if (!name) {
        *error = "no \"cmd\" string";
        return false;
    }
    *command = find_command(name);
    if (!*command) {
        *error = std::string("unknown command: ") + name;
        return false;
    }
    const char *key;
    json_t *value;
    json_object_foreach(root.get(), key, value)
    {
        // "cmd" was already used to find the command and is not an argument.
        if (strcmp(key, "cmd") == 0)
            continue;
        // Numbers are turned back into text so that they pass the same checks as words. Booleans,
        // null, arrays and nested objects have no such text form and are refused.
        char number[64];
        if (json_is_string(value)) {
            args->values.emplace_back(key, json_string_value(value));
        } else if (json_is_integer(value)) {
            snprintf(number, sizeof number, "%lld",
                     static_cast<long long>(json_integer_value(value)));
            args->values.emplace_back(key, number);
        } else if (json_is_real(value)) {
            // 17 significant digits are enough to bring a double back unchanged. A real with no
            // fraction loses its point, so 5.0 becomes "5" and get_int takes it, while 2.5 is
            // refused there.
            snprintf(number, sizeof number, "%.17g", json_real_value(value));
            args->values.emplace_back(key, number);
        } else {
            *error = std::string("bad value of ") + key;
            return false;
        }
    }
    return true;
}

// json_dumps returns memory from malloc, which the unique_ptr releases with free once the text is
// copied. If it returns NULL, a fixed reply is sent so the client still gets valid JSON. The reply
// itself remains the caller's.
std::string dump(json_t *reply)
{
    std::unique_ptr<char, decltype(&free)> text(
        json_dumps(reply, JSON_COMPACT | JSON_PRESERVE_ORDER), free);
    return text ? text.get() : "{\"ok\":false,\"error\":\"out of memory\"}";
}

// Takes the next line out of *buffer and reads from the socket only when no whole line is there.
// Bytes after the newline stay for the next call, so the caller must pass the same buffer each
// time or lose commands sent together.
bool recv_line(int fd, std::string *buffer, std::string *line, bool *too_long)
{
    for (;;) {
        size_t nl = buffer->find('\n');
        if (nl != std::string::npos) {
            // With "ping\nstat" in the buffer, line becomes "ping" and "stat" waits for the rest
            // of its line.
            line->assign(*buffer, 0, nl);
            buffer->erase(0, nl + 1);
            // Drops the carriage return of clients that end lines with CR LF.
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            return true;
        }
        // Tested only when the buffer holds no newline, which keeps a peer that never ends its
        // line from making the buffer grow without limit.
        if (buffer->size() > MAX_LINE) {
            *too_long = true;
            return false;
        }
        char chunk[4096];
        ssize_t k = recv(fd, chunk, sizeof chunk, 0);
        // A signal interrupted the wait before any data came; the connection is still good.
        if (k < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed its side. An unfinished line left in the buffer is then
        // dropped, and too_long stays false so the caller can tell the two endings apart.
        if (k <= 0)
            return false;
        buffer->append(chunk, static_cast<size_t>(k));
    }
}

bool send_text(int fd, const std::string &text)
{
    return send_all(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// json_string accepts only valid UTF-8. For a message that is not, it returns NULL and the reply
// carries "ok": false alone.
std::string error_reply(const std::string &message)
{
    json_ref reply(json_object());
    set(reply.get(), "ok", json_false());
    set(reply.get(), "error", json_string(message.c_str()));
    return dump(reply.get());
}

// Parses and runs one command: true with its reply in *reply, or false and
// what went wrong in *error.
bool run_line(sim_board &board, const std::string &line, json_ref *reply, std::string *error)
{
    size_t start = line.find_first_not_of(" \t");
    const ctl_command *command = nullptr;
    ctl_args args;
    // Only the first character that is not a blank chooses the parser. '[' goes to the JSON side
    // too, so an array is answered with "not a JSON object" and not as an unknown command. A blank
    // line goes to parse_words, which reports it as empty.
    bool parsed = start != std::string::npos && (line[start] == '{' || line[start] == '[')
                      ? parse_json(line, &command, &args, error)
                      : parse_words(line, &command, &args, error);
    if (!parsed)
        return false;
    // Success is assumed here; if the handler fails, the callers drop this object and use *error.
    reply->reset(json_object());
    set(reply->get(), "ok", json_true());
    // Taken after parsing, so a malformed line never holds up the board, and kept until the
    // handler is done. The mutex is not recursive, so no handler may lock it again.
    std::lock_guard<std::mutex> lock(board.lock);
    // Brings the emulation up to the present first, so that a query sees current state and a
    // change applies from now on and not to time that has already passed.
    board_advance(board, board_now(board));
    return command->run(board, args, reply->get(), error);
}

} // namespace

// Always gives one JSON text, for failures as well. The reply is turned into text after run_line
// has released the board's lock.
std::string sim_control_exec(sim_board &board, const std::string &line)
{
    json_ref reply;
    std::string error;
    if (!run_line(board, line, &reply, &error))
        return error_reply(error);
    return dump(reply.get());
}

// Runs a script of commands and stops at the first that fails; those before it stay in effect.
// Replies of successful commands are discarded.
bool sim_control_run_file(sim_board &board, const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    std::string line;
    // Every line is counted, blank ones and comments too, so the number in an error message
    // matches the file.
    for (int number = 1; std::getline(in, line); ++number) {
        // '\r' is among the skipped characters so that a blank line in a file with CR LF endings
        // is not taken for a command. A '#' marks a comment only at the start of the text, not
        // after a command.
        size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        json_ref reply;
        std::string message;
        if (!run_line(board, line, &reply, &message)) {
            *error = path + ":" + std::to_string(number) + ": " + message;
            return false;
        }
    }
    return true;
}

// Serves one connection, answering each line before it takes the next. The context must point to
// the sim_board, which has to outlive the call. The loop ends when the peer closes, a read or send
// fails, or a line is too long; fd is not closed here.
void sim_control_serve(int fd, void *context)
{
    sim_board &board = *static_cast<sim_board *>(context);
    std::string buffer, line;
    bool too_long = false;
    while (recv_line(fd, &buffer, &line, &too_long))
        if (!send_text(fd, sim_control_exec(board, line) + "\n"))
            return;
    // The oversized line is not run or skipped over: the client gets this one error as its last
    // reply.
    if (too_long)
        send_text(fd, error_reply("line too long") + "\n");
}
