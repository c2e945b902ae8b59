// The read-only report commands: versions, settings, the share summary and
// its variants, and the commands that only answer a fixed status.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/sysinfo.h>

#include "api/api_access.h"
#include "api/api_cmds.h"
#include "api/api_items.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/startup.h"
#include "core/stats.h"
#include "core/version.h"
#include "monitor/monitor_status.h"
#include "pool/frontend.h"
#include "pool/pipeline.h"
#include "pool/protocol_util.h" // format_text

// Builds the read-only reports from counters that other parts of the program keep up to date. A
// typical handler appends a status code, opens a named section, fills a list of items and has
// print_data write that list into the reply, in that order. The figures come from shared totals
// and from the monitor's system status; summary also stores the elapsed time and the combined
// difficulty, which other reports read. print_summary differs by writing to the log and leaving
// the reply alone. Several handlers answer with fixed values or a lone status.
void api_refresh_uptime()
{
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        total_tv_end_sys = info.uptime;
    } else {
        // errno is copied first because the calls that log it may change it.
        int e = errno;
        applog(LOG_LEVEL_INFO, "Failed to get sysinfo, errno:%u, reason:%s\n", e, strerror(e));
        total_tv_end_sys = static_cast<long>(time(nullptr));
    }
    total_secs = static_cast<double>(total_tv_end_sys.load() - total_tv_start_sys.load());
}

std::string api_hashrate_text(double rate)
{
    // Falls back to the unit H while no frontend is set or it names no unit.
    const char *unit = feRutime && feRutime->hashrate_unit ? feRutime->hashrate_unit : "H";
    return format_hashrate(unit, rate);
}

void apiversion(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 22, 0, nullptr, isjson);
    api_open_section(io, "VERSION", isjson);
    api_list root;
    // At most the first six characters of the revision are used; substr accepts a shorter text as
    // it is.
    std::string revision(build_revision());
    api_add_string(root, "QXMiner",
                   format_text("%s.%s_%s", PROGRAM_VERSION, revision.substr(0, 6).c_str(), "clean"));
    api_add_string(root, "API", "3.1");
    api_add_string(root, "Miner", g_miner_version);
    api_add_string(root, "CompileTime", g_miner_compiletime);
    api_add_string(root, "Type", g_miner_type);
    print_data(io, root, isjson);
}

// The device counts, device code, system name and hotplug text are constants; the rest is read
// from the settings at the time of the request.
void minerconfig(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 33, 0, nullptr, isjson);
    api_open_section(io, "CONFIG", isjson);
    api_list root;
    api_add_int(root, "ASC Count", 0);
    api_add_int(root, "PGA Count", 0);
    api_add_int(root, "Pool Count", total_pools);
    // An index outside 0 to 4 shows as empty text instead of being used on the table of names.
    api_add_const(root, "Strategy",
                  pool_strategy >= 0 && pool_strategy < 5 ? strategies[pool_strategy] : "");
    api_add_int(root, "Log Interval", opt_log_interval);
    api_add_const(root, "Device Code", "");
    api_add_const(root, "OS", "Linux");
    api_add_bool(root, "Failover-Only", opt_fail_only);
    api_add_int(root, "ScanTime", opt_scantime);
    api_add_int(root, "Queue", opt_queue);
    api_add_int(root, "Expiry", opt_expiry);
    api_add_const(root, "Hotplug", "None");
    print_data(io, root, isjson);
}

// Status 10 is the whole answer: no section is opened, and the parameter is not looked at.
void devstatus(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 10, 0, nullptr, isjson);
}

void editstatus(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 10, 0, nullptr, isjson);
}

namespace {

// A fraction, not yet times 100: 5 of 200 gives 0.025. A zero whole gives 0 rather than NaN or
// infinity in the report.
double share_ratio(double part, double whole) { return whole != 0 ? part / whole : 0; }

} // namespace

// Refreshes the uptime first because the per-minute rates divide by total_secs, and reads the
// monitor once so that its figures all come from one status.
void summary(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_refresh_uptime();
    monitor_system_status sys;
    read_system_status_from_monitor(&sys);
    // Read once into locals, so the sum and the ratios below work from the same numbers even if
    // shares arrive meanwhile.
    double accepted_diff = total_diff_accepted, rejected_diff = total_diff_rejected,
           stale_diff = total_diff_stale;
    // The cast drops the fraction: 10.6 accepted, 3.2 rejected and 0.5 stale make 14.3, stored as
    // 14. print_summary reads this stored total for its work utility.
    total_diff1 = static_cast<uint64_t>(rejected_diff + accepted_diff + stale_diff);
    double diff1 = static_cast<double>(total_diff1.load());
    double secs = total_secs;
    double accepted = static_cast<double>(total_accepted.load());
    double errors = static_cast<double>(sys.errors);

    api_status(io, 11, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson);
    api_list root;
    api_add_elapsed(root, "Elapsed", secs + mined_time_record);
    // The factor turns hashes into billions of hashes: a rate of 95e12 is passed on as 95000. The
    // text items further down take the unscaled rate.
    api_add_mhs(root, "GHS 5s", sys.rate_5s * 1e-9);
    api_add_mhs(root, "GHS av", sys.rate_avg * 1e-9);
    api_add_mhs(root, "GHS theory", sys.rate_theory * 1e-9);
    api_add_string(root, "RT HASHRATE", api_hashrate_text(sys.rate_5s));
    api_add_string(root, "AV HASHRATE", api_hashrate_text(sys.rate_avg));
    api_add_string(root, "THEORY HASHRATE", api_hashrate_text(sys.rate_theory));
    api_add_uint(root, "Found Blocks", static_cast<unsigned>(found_blocks.load()));
    api_add_int64(root, "Getworks", static_cast<int64_t>(total_getworks.load()));
    api_add_int64(root, "Accepted", static_cast<int64_t>(total_accepted.load()));
    api_add_int64(root, "Rejected", static_cast<int64_t>(total_rejected.load()));
    api_add_uint32(root, "Hardware Errors", static_cast<uint32_t>(sys.errors));
    // Shares per minute: 30 in 600 seconds give 3. With no elapsed time the count is treated as if
    // one second had passed, which avoids dividing by zero.
    api_add_utility(root, "Utility", secs != 0 ? accepted / secs * 60 : accepted * 60);
    api_add_int64(root, "Discarded", static_cast<int64_t>(total_discarded.load()));
    api_add_int64(root, "Stale", static_cast<int64_t>(total_stale.load()));
    api_add_uint(root, "Get Failures", static_cast<unsigned>(total_go.load()));
    api_add_uint(root, "Local Work", static_cast<unsigned>(local_work.load()));
    api_add_uint(root, "Remote Failures", static_cast<unsigned>(total_ro.load()));
    api_add_uint(root, "Network Blocks", static_cast<unsigned>(new_blocks.load()));
    api_add_mhtotal(root, "Total MH", total_mhashes_done);
    api_add_utility(root, "Work Utility", secs != 0 ? diff1 / secs * 60 : diff1 * 60);
    api_add_diff(root, "Difficulty Accepted", accepted_diff);
    api_add_diff(root, "Difficulty Rejected", rejected_diff);
    api_add_diff(root, "Difficulty Stale", stale_diff);
    api_add_uint64(root, "Best Share", best_diff);
    // Errors are added to the whole because diff1 does not include them: 5 errors beside 995 give
    // 0.005.
    api_add_percent(root, "Device Hardware%", share_ratio(errors, diff1 + errors));
    api_add_percent(root, "Device Rejected%", share_ratio(rejected_diff, diff1));
    // Unlike diff1, this sum keeps its fraction. With 0.5 accepted and 0.25 rejected, diff1 is 0
    // and Device Rejected% gets 0, while Pool Rejected% works with 0.25 / 0.75.
    double judged = rejected_diff + accepted_diff + stale_diff;
    api_add_percent(root, "Pool Rejected%", share_ratio(rejected_diff, judged));
    api_add_percent(root, "Pool Stale%", share_ratio(stale_diff, judged));
    api_add_time(root, "Last getwork", static_cast<uint32_t>(last_getwork.load()));
    print_data(io, root, isjson);
}

// Writes to the log and adds neither status nor section to the reply. The elapsed time is worked
// out from the last stored uptime; unlike summary, this does not ask the system again.
void print_summary(reply_buffer &, int, const char *, bool, char)
{
    total_secs = static_cast<double>(total_tv_end_sys.load() - total_tv_start_sys.load());
    monitor_system_status sys;
    read_system_status_from_monitor(&sys);
    if (log_enabled(LOG_LEVEL_WARNING)) {
        constexpr int W = LOG_LEVEL_WARNING;
        double secs = total_secs;
        long long accepted = static_cast<long long>(total_accepted.load());
        long long rejected = static_cast<long long>(total_rejected.load());
        // Whole seconds are split for display: 7384 becomes 2 hrs, 3 mins, 4 secs.
        int whole = static_cast<int>(secs);
        applog(W, "\nSummary of runtime statistics:\n");
        applog(W, "Runtime: %d hrs : %d mins : %d secs", whole / 3600, whole % 3600 / 60,
               whole % 60);
        applog(W, "Average hashrate: %.1f Ghash/s", sys.rate_avg * 1e-9);
        applog(W, "Total got job from pools: %lld",
               static_cast<long long>(total_getworks.load()));
        applog(W, "Total generated local work  %d", local_work.load());
        applog(W, "Solved blocks: %d", found_blocks.load());
        applog(W, "Best share difficulty: %lld", static_cast<long long>(best_diff.load()));
        applog(W, "Share submissions: %lld", accepted + rejected);
        applog(W, "Accepted shares: %lld", accepted);
        applog(W, "Rejected shares: %lld", rejected);
        applog(W, "Accepted difficulty shares: %1.f", total_diff_accepted.load());
        applog(W, "Rejected difficulty shares: %1.f", total_diff_rejected.load());
        applog(W, "Total Hardware errors %d", static_cast<int>(sys.errors));
        // With no answered shares the ratio would be 0 / 0, so the line is left out. 95 accepted
        // and 5 rejected print 5.0%.
        if (accepted || rejected)
            applog(W, "Reject ratio: %.1f%%",
                   static_cast<double>(rejected) * 100 / static_cast<double>(rejected + accepted));
        applog(W, "Utility (accepted shares / min): %.2f/min",
               static_cast<double>(accepted) / secs * 60);
        applog(W, "Work Utility (diff1 shares solved / min): %.2f/min\n",
               static_cast<double>(total_diff1.load()) / secs * 60);
        applog(W, "Stale submissions discarded due to new blocks: %lld",
               static_cast<long long>(total_stale.load()));
        applog(W, "Unable to get work from server occasions: %d", total_go.load());
        applog(W, "Submitting work remotely delay occasions: %d", total_ro.load());
        applog(W, "New blocks detected on network: %d\n", new_blocks.load());
        // These lines use each pool's own counters, with the same guard on the ratio.
        for (const auto &p : pools) {
            long long pa = static_cast<long long>(p->accepted.load());
            long long pr = static_cast<long long>(p->rejected.load());
            applog(W, "Pool: %s", p->rpc_url.c_str());
            applog(W, " Share submissions: %lld", pa + pr);
            applog(W, " Accepted shares: %lld", pa);
            applog(W, " Rejected shares: %lld", pr);
            applog(W, " Accepted difficulty shares: %1.f", p->diff_accepted.load());
            applog(W, " Rejected difficulty shares: %1.f", p->diff_rejected.load());
            if (pa || pr)
                applog(W, " Reject ratio: %.1f%%",
                       static_cast<double>(pr) * 100 / static_cast<double>(pa + pr));
        }
        applog(W, "Summary of per device statistics:\n");
        applog(W, " ");
    }
    // Empties the C stream buffers, so text still waiting in them is written before the handler
    // returns, whatever the log level.
    fflush(stdout);
    fflush(stderr);
}

void reject_summary(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 11, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson);
    api_list root;
    // One snapshot serves both the items and the total, so they agree.
    std::vector<std::pair<std::string, int>> reasons = reject_reason_history_snapshot();
    // Each name becomes an item name; the list keeps its own copies.
    for (const auto &[reason, count] : reasons)
        api_add_int(root, reason.c_str(), count);
    // The number of distinct reasons, not of rejects: two reasons counted 3 and 4 give 2.
    api_add_int(root, "total_reason", static_cast<int>(reasons.size()));
    print_data(io, root, isjson);
}

void timeout_summary(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 11, 0, nullptr, isjson);
    api_open_section(io, "SUMMARY", isjson);
    api_list root;
    // One item per slot, named timeout0, timeout1 and so on, including slots that hold 0.
    for (size_t i = 0; i < MAX_TIMEOUT_SLOTS; i++) {
        std::string name = "timeout" + std::to_string(i);
        api_add_uint64(root, name.c_str(), max_timeout_value[i].load());
    }
    print_data(io, root, isjson);
}

void noncenum(reply_buffer &io, int, const char *, bool isjson, char)
{
    // The per-period nonce texts are never filled; they are reported empty.
    api_status(io, 16, 0, nullptr, isjson);
    api_open_section(io, "NONCENUM", isjson);
    api_list root;
    api_add_string(root, "10min nonce", "");
    api_add_string(root, "30min nonce", "");
    api_add_string(root, "60min nonce", "");
    print_data(io, root, isjson);
}

// The section is sent with a fixed count of 0; no device list is consulted.
void pgacount(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 59, 0, nullptr, isjson);
    api_open_section(io, "PGAS", isjson);
    api_list root;
    api_add_int(root, "Count", 0);
    print_data(io, root, isjson);
}

// Same shape as pgacount, with its own status code and section name.
void asccount(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 104, 0, nullptr, isjson);
    api_open_section(io, "ASCS", isjson);
    api_list root;
    api_add_int(root, "Count", 0);
    print_data(io, root, isjson);
}

void minecoin(reply_buffer &io, int, const char *, bool isjson, char)
{
    // No block data is followed: zero time, no hash, no long poll.
    api_status(io, 78, 0, nullptr, isjson);
    api_open_section(io, "COIN", isjson);
    api_list root;
    api_add_const(root, "Hash Method", "sha256");
    api_add_timeval(root, "Current Block Time", 0, 0);
    api_add_string(root, "Current Block Hash", "");
    api_add_bool(root, "LP", false);
    api_add_diff(root, "Network Difficulty", 0);
    print_data(io, root, isjson);
}

// Tells the asking client whether a command exists and whether its own group may run it, without
// running it. An unknown command is still answered with status 72 and N for both items; a missing
// or empty parameter gives 71.
void checkcommand(reply_buffer &io, int, const char *param, bool isjson, char group)
{
    if (param == nullptr || *param == '\0') {
        api_status(io, 71, 0, nullptr, isjson);
        return;
    }
    api_status(io, 72, 0, nullptr, isjson);
    api_open_section(io, "CHECK", isjson);
    const api_command *found = api_find_command(param);
    api_list root;
    api_add_const(root, "Exists", found ? "Y" : "N");
    api_add_const(root, "Access", found && api_group_allows(group, found->name) ? "Y" : "N");
    print_data(io, root, isjson);
}

// Reports status 46 without looking at the group itself.
void privileged(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 46, 0, nullptr, isjson);
}

void usbstats(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 88, 0, nullptr, isjson);
}

void dohotplug(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 102, 0, nullptr, isjson);
}

// Answers status 124 alone; no lock figures are gathered here.
void lockstats(reply_buffer &io, int, const char *, bool isjson, char)
{
    api_status(io, 124, 0, nullptr, isjson);
}

// Commands that keep their place in the table but answer nothing of their
// own; the reply holds only its closing.
void addpool(reply_buffer &, int, const char *, bool, char) {}
void poolquota(reply_buffer &, int, const char *, bool, char) {}
void removepool(reply_buffer &, int, const char *, bool, char) {}
void dosave(reply_buffer &, int, const char *, bool, char) {}
void notifystatus(reply_buffer &, int, const char *, bool, char) {}
void devdetails(reply_buffer &, int, const char *, bool, char) {}
void debugstate(reply_buffer &, int, const char *, bool, char) {}
