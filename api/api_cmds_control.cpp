// The privileged commands that change settings or counters, and the two
// that end the API thread.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <strings.h>
#include <string>

#include "api/api.h"
#include "api/api_cmds.h"
#include "core/settings.h"
#include "core/stats.h"

// Handles the requests that change settings, clear counters or end the API thread. The first two
// split their parameter at the first comma, check the parts in turn and answer with a status code
// on the first failure, so nothing is changed until the checks have passed. The last two share one
// helper that writes the farewell word and raises the stop flags.
void setconfig(reply_buffer &io, int, const char *param, bool isjson, char)
{
    if (param == nullptr || *param == '\0') {
        api_status(io, 85, 0, nullptr, isjson);
        return;
    }
    std::string text(param);
    size_t comma = text.find(',');
    if (comma == std::string::npos) {
        api_status(io, 86, 0, text.c_str(), isjson);
        return;
    }
    std::string name = text.substr(0, comma);
    // Text without digits reads as 0, so a name with nothing after its comma sets 0.
    long n = strtol(text.c_str() + comma + 1, nullptr, 10);
    // The range check and its message see the value given; only a value
    // beyond what the message's number can hold is cut to that.
    int value = static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
    // Checked before the name: an unknown name with 10000 answers 84, not 83.
    if (value < 0 || value > 9999) {
        api_status(io, 84, value, name.c_str(), isjson);
        return;
    }
    if (strcasecmp(name.c_str(), "queue") == 0)
        opt_queue = value;
    else if (strcasecmp(name.c_str(), "scantime") == 0)
        opt_scantime = value;
    else if (strcasecmp(name.c_str(), "expiry") == 0)
        opt_expiry = value;
    else {
        api_status(io, 83, 0, name.c_str(), isjson);
        return;
    }
    api_status(io, 82, value, name.c_str(), isjson);
}

void dozero(reply_buffer &io, int, const char *param, bool isjson, char)
{
    if (param == nullptr || *param == '\0') {
        api_status(io, 94, 0, nullptr, isjson);
        return;
    }
    std::string text(param);
    size_t comma = text.find(',');
    if (comma == std::string::npos || comma + 1 == text.size()) {
        api_status(io, 75, 0, nullptr, isjson);
        return;
    }
    std::string which = text.substr(0, comma);
    bool all = strcasecmp(which.c_str(), "all") == 0;
    if (!all && strcasecmp(which.c_str(), "bestshare") != 0) {
        api_status(io, 95, 0, which.c_str(), isjson);
        return;
    }
    // One letter decides, in either case, so T and true are alike.
    char flag = static_cast<char>(tolower(static_cast<unsigned char>(text[comma + 1])));
    if (flag != 't' && flag != 'f') {
        api_status(io, 76, 0, nullptr, isjson);
        return;
    }
    if (all)
        zero_stats();
    else
        zero_bestshare();
    // The flag selects the status code alone; the clearing has been done either way.
    api_status(io, flag == 't' ? 96 : 97, 0, all ? "All" : "BestShare", isjson);
}

namespace {

void end_api(reply_buffer &io, bool isjson, const char *word, std::atomic<bool> &why)
{
    // Drops whatever the reply already held, so the word stands at its start.
    reply_reset(io);
    if (isjson)
        reply_append(io, std::string("{\"STATUS\":\"") + word + "\"");
    else
        reply_append(io, word);
    // Both flags are needed: the first asks for the stop, `why` tells quit from restart.
    api_stop_requested = true;
    why = true;
}

} // namespace

void doquit(reply_buffer &io, int, const char *, bool isjson, char)
{
    end_api(io, isjson, "BYE", api_quit_requested);
}

void dorestart(reply_buffer &io, int, const char *, bool isjson, char)
{
    end_api(io, isjson, "RESTART", api_restart_requested);
}
