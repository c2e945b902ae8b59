// stats and estats: the device figures from the monitor's status records,
// and (stats only) the per-chain figures of every created chain.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "api/api_cmds.h"
#include "api/api_items.h"
#include "backend/runtime.h"
#include "core/settings.h"
#include "core/stats.h"
#include "core/version.h"
#include "monitor/monitor_status.h"
#include "pool/protocol_util.h" // format_text

namespace {

// Appends the device-wide part of the reply, which both stats and estats print, so a change here
// shows in both. Items come out in the order they are added.
void add_device_items(api_list &root, const monitor_system_status &sys)
{
    api_add_int(root, "STATS", 0);
    api_add_string(root, "ID", format_text("%s%d", "fpga", 0));
    api_add_elapsed(root, "Elapsed", total_secs + mined_time_record);
    // The rates are scaled by 1e-9 here, and the item type only sets the two decimals: 1.35e13 is
    // printed as 13500.00. The RT, AV and THEORY texts below get the same rates unscaled.
    api_add_mhs(root, "GHS 5s", sys.rate_5s * 1e-9);
    api_add_mhs(root, "GHS av", sys.rate_avg * 1e-9);
    api_add_mhs(root, "GHS theory", sys.rate_theory * 1e-9);
    api_add_string(root, "RT HASHRATE", api_hashrate_text(sys.rate_5s));
    api_add_string(root, "AV HASHRATE", api_hashrate_text(sys.rate_avg));
    api_add_string(root, "THEORY HASHRATE", api_hashrate_text(sys.rate_theory));
    api_add_int(root, "Mode", opt_corvane_work_mode);
}

// "lowest-highest" of a chain's first temp_count values, of the chips whose
// sensors answered in the last round (a dead sensor's 0 or last value is no
// temperature); a chain without values shows the empty range, inf--inf.
std::string temp_range(const std::array<float, MONITOR_MAX_CHIPS> &values, int count,
                       const std::array<bool, MONITOR_MAX_CHIPS> &answered)
{
    // Starting from the inverted infinities lets the first accepted value replace both bounds,
    // with no special case for it.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // The count comes from a status record, so it is clamped to 0..MONITOR_MAX_CHIPS before it
    // indexes the two fixed-size arrays.
    int n = count < 0 ? 0 : (count > MONITOR_MAX_CHIPS ? MONITOR_MAX_CHIPS : count);
    for (int i = 0; i < n; i++) {
        if (!answered[static_cast<size_t>(i)])
            continue;
        // fmin and fmax return the other operand when one is NaN, so a NaN reading leaves the
        // bounds as they were.
        lo = std::fmin(lo, values[static_cast<size_t>(i)]);
        hi = std::fmax(hi, values[static_cast<size_t>(i)]);
    }
    // %f gives six decimals: readings of 61.5 and 70.25 become "61.500000-70.250000".
    return format_text("%f-%f", lo, hi);
}

// Adds the per-chain figures, numbered from 1 and grouped by figure rather than by chain: one
// figure for every chain, then the next figure.
void add_chain_items(api_list &root, const monitor_system_status &sys)
{
    int count = 0;
    backend_runtime **table = get_all_created_runtime(&count);
    std::vector<monitor_status> chains;
    for (int i = 0; i < count; i++) {
        monitor_status st;
        // Only chains whose status could be read are kept, and the numbers in the names below are
        // positions in this shortened list. If the second of three chains fails, the third is
        // reported with the suffix 2.
        if (read_status_from_monitor(&st, table[i]) == 0)
            chains.push_back(st);
    }

    // This count comes from the system record, not from the list above, so it can differ from the
    // number of chain items that follow.
    api_add_int(root, "miner_count", sys.chain_num);
    // One frequency stands for the whole device: that of the first chain read, or 0 when none was.
    api_add_int(root, "frequency", chains.empty() ? 0 : chains[0].freq);
    // The clamped count only bounds the loop over fan_speed; fan_num still reports the count
    // exactly as the record holds it.
    int fans = sys.fan_count < 0 ? 0 : (sys.fan_count > MONITOR_MAX_FANS ? MONITOR_MAX_FANS : sys.fan_count);
    api_add_int(root, "fan_num", sys.fan_count);
    for (int f = 0; f < fans; f++)
        api_add_int(root, ("fan" + std::to_string(f + 1)).c_str(),
                    sys.fan_speed[static_cast<size_t>(f)]);

    // Pairs a name prefix with a pointer to the status member holding its values, so one loop
    // serves all four temperature groups.
    struct temp_group {
        const char *name;
        std::array<float, MONITOR_MAX_CHIPS> monitor_status::*values;
    };
    const temp_group groups[] = {{"temp_in_pcb_", &monitor_status::temp_local},
                                 {"temp_out_pcb_", &monitor_status::temp_out_pcb},
                                 {"temp_in_chip_", &monitor_status::temp_remote},
                                 {"temp_out_chip_", &monitor_status::temp_out_chip}};
    for (const temp_group &g : groups)
        for (size_t n = 0; n < chains.size(); n++)
            api_add_string(root, (g.name + std::to_string(n + 1)).c_str(),
                           temp_range(chains[n].*g.values, chains[n].temp_count,
                                      chains[n].temp_answered));

    for (size_t n = 0; n < chains.size(); n++)
        api_add_int(root, ("chain_acn" + std::to_string(n + 1)).c_str(), chains[n].good_chips);
    for (size_t n = 0; n < chains.size(); n++)
        api_add_string(root, ("chain_acs" + std::to_string(n + 1)).c_str(), chains[n].chip_text);
    for (size_t n = 0; n < chains.size(); n++)
        api_add_int(root, ("chain_hw" + std::to_string(n + 1)).c_str(), chains[n].errors);
    // Uses the double item type, so a chain's rate has six decimals where the device rates have
    // two: 5e12 gives 5000.000000.
    for (size_t n = 0; n < chains.size(); n++)
        api_add_double(root, ("chain_rate" + std::to_string(n + 1)).c_str(),
                       chains[n].rate_avg * 1e-9);
    for (size_t n = 0; n < chains.size(); n++)
        api_add_string(root, ("CHAIN AVG HASHRATE" + std::to_string(n + 1)).c_str(),
                       api_hashrate_text(chains[n].rate_avg));
    // Why the protection holds a chain, "ok" while it does not.
    for (size_t n = 0; n < chains.size(); n++)
        api_add_string(root, ("chain_guard" + std::to_string(n + 1)).c_str(),
                       chains[n].guard_text.empty() ? std::string("ok") : chains[n].guard_text);
}

} // namespace

// Answers stats with two blocks after the status: the program's identity, then the device and
// chain figures together.
void minerstats(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_refresh_uptime();
    monitor_system_status sys;
    read_system_status_from_monitor(&sys);

    api_status(io, 70, 0, nullptr, isjson);
    if (isjson)
        api_open_section(io, "STATS", isjson);
    api_list root;
    api_add_string(root, "QXMiner", "2.6");
    api_add_string(root, "Miner", g_miner_version);
    api_add_string(root, "CompileTime", g_miner_compiletime);
    api_add_string(root, "Type", g_miner_type);
    // print_data empties the list after printing, which is why root can be filled again for the
    // second block.
    print_data(io, root, isjson);

    add_device_items(root, sys);
    add_chain_items(root, sys);
    // The leading comma separates this block from the identity block, in JSON and in plain text
    // alike.
    print_data(io, root, isjson, true);
}

// Answers estats with the device figures alone, in a single block, without the identity block and
// chain items that stats adds.
void minerestats(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_refresh_uptime();
    monitor_system_status sys;
    read_system_status_from_monitor(&sys);

    api_status(io, 70, 0, nullptr, isjson);
    if (isjson)
        api_open_section(io, "STATS", isjson);
    api_list root;
    add_device_items(root, sys);
    // The first block of its section: a comma only in plain text.
    print_data(io, root, isjson, !isjson);
}
