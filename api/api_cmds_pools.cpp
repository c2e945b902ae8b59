// The pool commands: the pool table report, the LCD summary, and the
// privileged commands that switch, prioritise and flag pools.
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_cmds.h"
#include "api/api_items.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "pool/protocol_util.h" // format_text

namespace {

// The pool index a parameter names: the leading decimal number, as the C
// library reads it (no digits read as 0).
int pool_index(const char *param) { return static_cast<int>(strtol(param, nullptr, 10)); }

// Time since the last share as hours, minutes and seconds: 3725 seconds give 1:02:05, and the
// hours may pass 24. A time of 0 or below gives a plain 0.
std::string last_share_text(int64_t last_share_time)
{
    if (last_share_time <= 0)
        return "0";
    int64_t since = static_cast<int64_t>(time(nullptr)) - last_share_time;
    // The wall clock may have been set back since the share; the age is then shown as zero.
    if (since < 0)
        since = 0;
    return format_text("%d:%02d:%02d", static_cast<int>(since / 3600),
                       static_cast<int>(since % 3600 / 60), static_cast<int>(since % 60));
}

// The checks switchpool, enablepool and disablepool share; the index, or
// -1 when a status was already answered.
int checked_pool_index(reply_buffer &io, const char *param, bool isjson)
{
    // Comes before the parameter check, so with an empty pool table the client is told of that
    // first.
    if (total_pools == 0) {
        api_status(io, 8, 0, nullptr, isjson);
        return -1;
    }
    if (param == nullptr || *param == '\0') {
        api_status(io, 25, 0, nullptr, isjson);
        return -1;
    }
    int id = pool_index(param);
    // switchpool indexes the pool table with the result, so it must lie in 0 to total_pools - 1.
    // Text without digits has become 0 and passes as the first pool.
    if (id < 0 || id >= total_pools) {
        api_status(io, 26, id, nullptr, isjson);
        return -1;
    }
    return id;
}

} // namespace

void poolstatus(reply_buffer &io, int, const char *, bool isjson, char)
{
    if (total_pools == 0) {
        api_status(io, 8, 0, nullptr, isjson);
        return;
    }
    api_status(io, 7, 0, nullptr, isjson);
    // In JSON the pools share one section, opened here; text output goes without it.
    if (isjson)
        api_open_section(io, "POOLS", isjson);

    for (size_t i = 0; i < pools.size(); i++) {
        pool *p = pools[i].get();
        api_list root;
        api_add_int(root, "POOL", static_cast<int>(i));
        api_add_escape(root, "URL", p->rpc_url);
        // The idle flag alone decides: a pool not marked idle shows as Alive.
        api_add_string(root, "Status", pool_tget(p, POOL_FLAG_IDLE) ? "Dead" : "Alive");
        api_add_int(root, "Priority", p->prio);
        api_add_int(root, "Quota", p->quota);
        api_add_data_full(root, "Long Poll", API_STRING, nullptr);
        api_add_uint(root, "Getworks", static_cast<unsigned>(p->getworks.load()));
        api_add_int64(root, "Accepted", static_cast<int64_t>(p->accepted.load()));
        api_add_int64(root, "Rejected", static_cast<int64_t>(p->rejected.load()));
        api_add_uint(root, "Discarded", static_cast<unsigned>(p->discarded.load()));
        api_add_uint(root, "Stale", static_cast<unsigned>(p->stale_shares.load()));
        api_add_uint(root, "Get Failures", static_cast<unsigned>(p->get_failures.load()));
        api_add_uint(root, "Remote Failures", static_cast<unsigned>(p->remote_failures.load()));
        api_add_escape(root, "User", p->rpc_user.value_or(""));
        api_add_string(root, "Last Share Time", last_share_text(p->last_share_time));
        // The pool sets the difficulty, so its text is not cut to a fixed
        // field: a large value is shown whole.
        api_add_string(root, "Diff", format_text("%8.4f", p->share_difficulty.load()));
        api_add_int64(root, "Diff1 Shares", static_cast<int64_t>(p->diff1_shares.load()));
        api_add_const(root, "Proxy Type", "");
        api_add_const(root, "Proxy", "");
        api_add_diff(root, "Difficulty Accepted", p->diff_accepted);
        api_add_diff(root, "Difficulty Rejected", p->diff_rejected);
        api_add_diff(root, "Difficulty Stale", p->diff_stale);
        api_add_diff(root, "Last Share Difficulty", p->last_share_diff);
        // The last argument is true for JSON pools after the first, so print_data can tell a
        // following object from the one that opens the list.
        print_data(io, root, isjson, isjson && i > 0);
    }
}

void lcddata(reply_buffer &io, int, const char *, bool isjson, char)
{
    pool *cp;
    {
        // The lock covers the copy of the pointer, not the formatting that follows.
        std::lock_guard<std::mutex> lock(currentpool_lock);
        cp = current_pool;
    }
    api_status(io, 7, 0, nullptr, isjson);
    if (isjson)
        api_open_section(io, "POOLS", isjson);
    api_list root;
    api_add_string(root, "LCD", "0");
    api_add_mhs(root, "GHS5s", 0); // no rolling display rate is kept
    // Right after the statistics are cleared both times are equal; the
    // average is then 0, not a division by zero.
    double span = total_secs - new_total_secs;
    // Work since the last clearing, over the time since then. The factor turns millions of hashes
    // into billions: 6000000 over 60 seconds gives 100.
    api_add_mhs(root, "GHSavg",
                span != 0 ? (total_mhashes_done - new_total_mhashes_done) * 0.001 / span : 0);
    api_add_string(root, "fan", std::to_string(g_max_fan.load()));
    api_add_string(root, "temp", std::to_string(g_max_temp.load()));
    // Without a current pool both items read no; a pool with no user gives an empty user.
    api_add_string(root, "pool", cp ? cp->rpc_url : std::string("no"));
    api_add_string(root, "user", cp ? cp->rpc_user.value_or("") : std::string("no"));
    print_data(io, root, isjson);
}

void switchpool(reply_buffer &io, int, const char *param, bool isjson, char)
{
    int id = checked_pool_index(io, param, isjson);
    if (id < 0)
        return;
    switch_pools(pools[static_cast<size_t>(id)].get());
    api_status(io, 27, id, nullptr, isjson);
}

void enablepool(reply_buffer &io, int, const char *param, bool isjson, char)
{
    int id = checked_pool_index(io, param, isjson);
    if (id >= 0)
        api_status(io, 47, id, nullptr, isjson);
}

void disablepool(reply_buffer &io, int, const char *param, bool isjson, char)
{
    int id = checked_pool_index(io, param, isjson);
    if (id >= 0)
        api_status(io, 48, id, nullptr, isjson);
}

// Gives the listed pools the ranks 0, 1, 2 in the order named and lines up the rest behind them.
// With four pools at 0 to 3, the parameter 2,0 puts pool 2 first and pool 0 second, then pools 1
// and 3. The whole list is parsed before any pool is touched, so a bad index leaves the order as
// it was.
void poolpriority(reply_buffer &io, int, const char *param, bool isjson, char)
{
    if (total_pools == 0) {
        api_status(io, 8, 0, nullptr, isjson);
        return;
    }
    if (param == nullptr || *param == '\0') {
        api_status(io, 25, 0, nullptr, isjson);
        return;
    }
    std::vector<bool> used(static_cast<size_t>(total_pools), false);
    std::vector<int> new_prio(static_cast<size_t>(total_pools), 0);
    for (size_t i = 0; i < new_prio.size(); i++)
        new_prio[i] = pools[i]->prio; // a pool no rule below reaches keeps its own
    int next = 0;
    std::string text(param);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(',', pos);
        // A comma at the very end adds nothing, but an empty piece before a comma reads as pool 0.
        std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos
                                                                        : comma - pos);
        int id = pool_index(piece.c_str());
        if (id < 0 || id >= total_pools) {
            api_status(io, 26, id, nullptr, isjson);
            return;
        }
        // A repeated pool would take two ranks and leave a gap in the numbering.
        if (used[static_cast<size_t>(id)]) {
            api_status(io, 74, id, nullptr, isjson);
            return;
        }
        used[static_cast<size_t>(id)] = true;
        new_prio[static_cast<size_t>(id)] = next++;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }

    {
        // The fail-over choice reads the priorities under this lock.
        std::lock_guard<std::mutex> lock(currentpool_lock);
        // Old values are read under the lock and kept apart from new_prio, so the search below is
        // not misled by ranks already given.
        std::vector<int> old_prio;
        for (const auto &p : pools)
            old_prio.push_back(p->prio);
        // Walks the old ranks upward so that the unnamed pools keep their order among themselves;
        // each value moves at most one pool.
        for (int old = 0; old < total_pools; old++)
            for (size_t i = 0; i < pools.size(); i++)
                if (!used[i] && old_prio[i] == old) {
                    used[i] = true;
                    new_prio[i] = next++;
                    break;
                }
        // Written back in the same locked stretch, so a reader holding the lock sees the old order
        // or the new one, not a mix.
        for (size_t i = 0; i < pools.size(); i++)
            pools[i]->prio = new_prio[i];
    }
    api_status(io, 73, 0, nullptr, isjson);
}

// Goes by the first letter of the parameter, in either case, and refuses others before the setting
// is changed.
void failoveronly(reply_buffer &io, int, const char *param, bool isjson, char)
{
    if (param == nullptr || *param == '\0') {
        api_status(io, 75, 0, nullptr, isjson);
        return;
    }
    char c = static_cast<char>(tolower(static_cast<unsigned char>(*param)));
    if (c != 't' && c != 'f') {
        api_status(io, 76, 0, nullptr, isjson);
        return;
    }
    opt_fail_only = c == 't';
    // Sends back the new setting as 1 or 0.
    api_status(io, 77, opt_fail_only ? 1 : 0, nullptr, isjson);
}
