// The command table. Its order is part of the protocol: the read-only group
// lists the commands in this order, and check reports against it.
#include <cstring>

#include "api/api_cmds.h"

namespace {

// clang-format off
constexpr api_command cmds[] = {
    {"version",       apiversion,      false, true},
    {"config",        minerconfig,     false, true},
    {"devs",          devstatus,       false, true},
    {"edevs",         editstatus,      false, true},
    {"pools",         poolstatus,      false, true},
    {"summary",       summary,         false, true},
    {"print",         print_summary,   false, false},
    {"reject",        reject_summary,  false, false},
    {"timeout",       timeout_summary, false, false},
    {"noncenum",      noncenum,        false, true},
    {"pgacount",      pgacount,        false, true},
    {"switchpool",    switchpool,      true,  false},
    {"addpool",       addpool,         true,  false},
    {"poolpriority",  poolpriority,    true,  false},
    {"poolquota",     poolquota,       true,  false},
    {"enablepool",    enablepool,      true,  false},
    {"disablepool",   disablepool,     true,  false},
    {"removepool",    removepool,      true,  false},
    {"save",          dosave,          true,  false},
    {"quit",          doquit,          true,  false},
    {"privileged",    privileged,      true,  false},
    {"notify",        notifystatus,    false, true},
    {"devdetails",    devdetails,      false, true},
    {"restart",       dorestart,       true,  false},
    {"stats",         minerstats,      false, true},
    {"estats",        minerestats,     false, true},
    {"check",         checkcommand,    false, false},
    {"failover-only", failoveronly,    true,  false},
    {"coin",          minecoin,        false, true},
    {"debug",         debugstate,      true,  false},
    {"setconfig",     setconfig,       true,  false},
    {"usbstats",      usbstats,        false, true},
    {"zero",          dozero,          true,  false},
    {"hotplug",       dohotplug,       true,  false},
    {"asccount",      asccount,        false, true},
    {"lcd",           lcddata,         false, true},
    {"lockstats",     lockstats,       true,  true},
};
// clang-format on

} // namespace

// Hands out a view of the whole table in its declared order. The array has static storage, so the
// span stays valid for the life of the program, and its elements are const.
std::span<const api_command> api_commands() { return cmds; }

// Looks a command up by its exact name. The comparison is case-sensitive and covers the full
// length, so neither "Stats" nor "stat" finds "stats". The name is a view and need not be
// null-terminated.
const api_command *api_find_command(std::string_view name)
{
    // A linear scan that returns the first match. Names must therefore stay unique, since a second
    // row with the same name could never be reached. The pointer refers to the static table, so
    // the caller must not free it.
    for (const api_command &c : cmds)
        if (name == c.name)
            return &c;
    // An unknown or empty name ends here, because no row has an empty name; callers have to check
    // for null before using the result.
    return nullptr;
}
