// The command table of the API and what the command handlers share.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/api_reply.h"

// Every handler appends its STATUS section and, on success, its data
// section. `param` is null when the request carried none.
using api_handler = void (*)(reply_buffer &io, int sock, const char *param, bool isjson,
                             char group);

struct api_command {
    const char *name;
    api_handler handler;
    bool privileged; // only group W (or a group that lists it) may run it
    bool joinable;   // may appear in a "+"-joined request
};

// The table, in its fixed order (the order of the read-only group list).
std::span<const api_command> api_commands();
// Exact, case-sensitive lookup; null when unknown.
const api_command *api_find_command(std::string_view name);

// Handlers, one file per family.
void apiversion(reply_buffer &, int, const char *, bool, char);
void minerconfig(reply_buffer &, int, const char *, bool, char);
void devstatus(reply_buffer &, int, const char *, bool, char);
void editstatus(reply_buffer &, int, const char *, bool, char);
void poolstatus(reply_buffer &, int, const char *, bool, char);
void summary(reply_buffer &, int, const char *, bool, char);
void print_summary(reply_buffer &, int, const char *, bool, char);
void reject_summary(reply_buffer &, int, const char *, bool, char);
void timeout_summary(reply_buffer &, int, const char *, bool, char);
void noncenum(reply_buffer &, int, const char *, bool, char);
void pgacount(reply_buffer &, int, const char *, bool, char);
void switchpool(reply_buffer &, int, const char *, bool, char);
void addpool(reply_buffer &, int, const char *, bool, char);
void poolpriority(reply_buffer &, int, const char *, bool, char);
void poolquota(reply_buffer &, int, const char *, bool, char);
void enablepool(reply_buffer &, int, const char *, bool, char);
void disablepool(reply_buffer &, int, const char *, bool, char);
void removepool(reply_buffer &, int, const char *, bool, char);
void dosave(reply_buffer &, int, const char *, bool, char);
void doquit(reply_buffer &, int, const char *, bool, char);
void privileged(reply_buffer &, int, const char *, bool, char);
void notifystatus(reply_buffer &, int, const char *, bool, char);
void devdetails(reply_buffer &, int, const char *, bool, char);
void dorestart(reply_buffer &, int, const char *, bool, char);
void minerstats(reply_buffer &, int, const char *, bool, char);
void minerestats(reply_buffer &, int, const char *, bool, char);
void checkcommand(reply_buffer &, int, const char *, bool, char);
void failoveronly(reply_buffer &, int, const char *, bool, char);
void minecoin(reply_buffer &, int, const char *, bool, char);
void debugstate(reply_buffer &, int, const char *, bool, char);
void setconfig(reply_buffer &, int, const char *, bool, char);
void usbstats(reply_buffer &, int, const char *, bool, char);
void dozero(reply_buffer &, int, const char *, bool, char);
void dohotplug(reply_buffer &, int, const char *, bool, char);
void asccount(reply_buffer &, int, const char *, bool, char);
void lcddata(reply_buffer &, int, const char *, bool, char);
void lockstats(reply_buffer &, int, const char *, bool, char);

// Shared by the figures of summary, stats and estats.
// Re-reads the uptime into total_tv_end_sys and recomputes total_secs.
void api_refresh_uptime();
// A hash rate as text in the frontend's unit.
std::string api_hashrate_text(double rate);
// Earlier runs' mining time; no run carries any over, so it is always 0.
inline constexpr double mined_time_record = 0;
