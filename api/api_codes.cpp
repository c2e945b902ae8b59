// The status-code table. Monitoring tools match on the codes and the
// message texts, so both stay exactly as they are.
#include "api/api_codes.h"

#include <array>

#include "core/pool.h"
#include "pool/protocol_util.h" // format_text

namespace {

// clang-format off
constexpr api_code codes[] = {
    {SEVERITY_SUCC, 7,   PARAM_POOLMAX,    "%d Pool(s)"},
    {SEVERITY_ERR,  8,   PARAM_PLAIN,      "No pools"},
    {SEVERITY_SUCC, 9,   PARAM_NONE,       ""},
    {SEVERITY_ERR,  10,  PARAM_PLAIN,      "No "},
    {SEVERITY_SUCC, 11,  PARAM_PLAIN,      "Summary"},
    {SEVERITY_ERR,  14,  PARAM_PLAIN,      "Invalid command"},
    {SEVERITY_ERR,  15,  PARAM_PLAIN,      "Missing device id parameter"},
    {SEVERITY_SUCC, 16,  PARAM_PLAIN,      "Nonce num"},
    {SEVERITY_SUCC, 22,  PARAM_PLAIN,      "QXMiner versions"},
    {SEVERITY_ERR,  23,  PARAM_PLAIN,      "Invalid JSON"},
    {SEVERITY_ERR,  24,  PARAM_CMD,        "Missing JSON '%s'"},
    {SEVERITY_ERR,  25,  PARAM_PLAIN,      "Missing pool id parameter"},
    {SEVERITY_ERR,  26,  PARAM_POOL_RANGE, "Invalid pool id %d - range is 0 - %d"},
    {SEVERITY_SUCC, 27,  PARAM_POOL,       "Switching to pool %d:'%s'"},
    {SEVERITY_SUCC, 33,  PARAM_PLAIN,      "QXMiner config"},
    {SEVERITY_ERR,  42,  PARAM_PLAIN,      "Missing save filename parameter"},
    {SEVERITY_ERR,  43,  PARAM_STR,        "Can't open or create save file '%s'"},
    {SEVERITY_SUCC, 44,  PARAM_STR,        "Configuration saved to file '%s'"},
    {SEVERITY_ERR,  45,  PARAM_STR,        "Access denied to '%s' command"},
    {SEVERITY_SUCC, 46,  PARAM_PLAIN,      "Privileged access OK"},
    {SEVERITY_SUCC, 47,  PARAM_POOL,       "Enabling pool %d:'%s'"},
    {SEVERITY_SUCC, 48,  PARAM_POOL,       "Disabling pool %d:'%s'"},
    {SEVERITY_INFO, 49,  PARAM_POOL,       "Pool %d:'%s' already enabled"},
    {SEVERITY_INFO, 50,  PARAM_POOL,       "Pool %d:'%s' already disabled"},
    {SEVERITY_ERR,  51,  PARAM_POOL,       "Cannot disable last active pool %d:'%s'"},
    {SEVERITY_ERR,  52,  PARAM_PLAIN,      "Missing addpool details"},
    {SEVERITY_ERR,  53,  PARAM_STR,        "Invalid addpool details '%s'"},
    {SEVERITY_ERR,  54,  PARAM_PLAIN,      "Reached maximum number of pools (%d)"},
    {SEVERITY_SUCC, 55,  PARAM_POOL,       "Added pool %d: '%s'"},
    {SEVERITY_SUCC, 59,  PARAM_PLAIN,      "PGA count"},
    {SEVERITY_SUCC, 60,  PARAM_PLAIN,      "Notify"},
    {SEVERITY_ERR,  66,  PARAM_POOL,       "Cannot remove last pool %d:'%s'"},
    {SEVERITY_ERR,  67,  PARAM_POOL,       "Cannot remove active pool %d:'%s'"},
    {SEVERITY_SUCC, 68,  PARAM_BOTH,       "Removed pool %d:'%s'"},
    {SEVERITY_SUCC, 69,  PARAM_PLAIN,      "Device Details"},
    {SEVERITY_SUCC, 70,  PARAM_PLAIN,      "QXMiner stats"},
    {SEVERITY_ERR,  71,  PARAM_PLAIN,      "Missing check cmd"},
    {SEVERITY_SUCC, 72,  PARAM_PLAIN,      "Check command"},
    {SEVERITY_SUCC, 73,  PARAM_PLAIN,      "Changed pool priorities"},
    {SEVERITY_ERR,  74,  PARAM_INT,        "Duplicate pool specified %d"},
    {SEVERITY_ERR,  75,  PARAM_PLAIN,      "Missing parameter: true/false"},
    {SEVERITY_ERR,  76,  PARAM_PLAIN,      "Invalid parameter should be true or false"},
    {SEVERITY_SUCC, 77,  PARAM_BOOL,       "Failover-Only set to %s"},
    {SEVERITY_SUCC, 78,  PARAM_PLAIN,      "QXMiner coin"},
    {SEVERITY_SUCC, 79,  PARAM_PLAIN,      "Debug settings"},
    {SEVERITY_SUCC, 82,  PARAM_SET,        "Set config '%s' to %d"},
    {SEVERITY_ERR,  83,  PARAM_STR,        "Unknown config '%s'"},
    {SEVERITY_ERR,  84,  PARAM_BOTH,       "Invalid number (%d) for '%s' range is 0-9999"},
    {SEVERITY_ERR,  85,  PARAM_PLAIN,      "Missing config parameters 'name,N'"},
    {SEVERITY_ERR,  86,  PARAM_STR,        "Missing config value N for '%s,N'"},
    {SEVERITY_SUCC, 87,  PARAM_PLAIN,      "USB Statistics"},
    {SEVERITY_INFO, 88,  PARAM_PLAIN,      "No USB Statistics"},
    {SEVERITY_ERR,  94,  PARAM_PLAIN,      "Missing zero parameters"},
    {SEVERITY_ERR,  95,  PARAM_STR,        "Invalid zero parameter '%s'"},
    {SEVERITY_SUCC, 96,  PARAM_STR,        "Zeroed %s stats with summary"},
    {SEVERITY_SUCC, 97,  PARAM_STR,        "Zeroed %s stats without summary"},
    {SEVERITY_ERR,  99,  PARAM_STR,        "Invalid value for hotplug (%s) must be 0..9999"},
    {SEVERITY_SUCC, 100, PARAM_INT,        "Hotplug check set to %ds"},
    {SEVERITY_SUCC, 101, PARAM_PLAIN,      "Hotplug disabled"},
    {SEVERITY_WARN, 102, PARAM_PLAIN,      "Hotplug is not available"},
    {SEVERITY_ERR,  103, PARAM_PLAIN,      "Missing hotplug parameter"},
    {SEVERITY_SUCC, 104, PARAM_PLAIN,      "ASC count"},
    {SEVERITY_ERR,  121, PARAM_BOTH,       "Invalid negative number (%d) for '%s'"},
    {SEVERITY_SUCC, 122, PARAM_SET,        "Set pool '%s' to quota %d'"},
    {SEVERITY_SUCC, 123, PARAM_PLAIN,      "Lock stats created"},
    {SEVERITY_WARN, 124, PARAM_PLAIN,      "Lock stats not enabled"},
    {SEVERITY_SUCC, 125, PARAM_PLAIN,      "LCD"},
};
// clang-format on

const char *pool_url(int index)
{
    // The index must lie below both total_pools and the real size of the vector, as either may be
    // the smaller one. A negative index is rejected before the cast to size_t would turn it into a
    // huge one. Failing any test gives an empty URL, so a message can still be completed.
    if (index < 0 || index >= total_pools || static_cast<size_t>(index) >= pools.size())
        return "";
    // The pointer belongs to the pool's own string and lasts only while that string is unchanged;
    // the one caller formats it into a new string at once.
    return pools[static_cast<size_t>(index)]->rpc_url.c_str();
}

} // namespace

// Scans the table for the code itself, not for a row position, because the codes have gaps: 7 is
// the first row, and 12 has no row and gives null. The returned row is static and is never freed.
const api_code *api_find_code(int code)
{
    for (const api_code &row : codes)
        if (row.code == code)
            return &row;
    return nullptr;
}

// Maps a severity to a static one-letter string, which callers must not free.
const char *api_severity_letter(api_severity severity)
{
    switch (severity) {
    case SEVERITY_SUCC:
        return "S";
    case SEVERITY_INFO:
        return "I";
    case SEVERITY_WARN:
        return "W";
    case SEVERITY_ERR:
        return "E";
    // SEVERITY_FAIL has no case of its own and is answered here, as is any value outside the enum.
    default:
        return "F";
    }
}

// The table's texts are the formats; every kind passes the arguments its
// texts expect, so the compiler cannot see the formats but they match.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

std::string api_code_message(const api_code &row, int paramid, const char *param)
{
    // A null text becomes an empty one, so no %s below receives a null pointer. Code 45 without a
    // text reads "Access denied to '' command".
    const char *text = param ? param : "";
    // The row's kind alone decides which arguments are passed and in what order. Neither is
    // checked against the text, so when a row is added or changed, its kind must fit the number,
    // types and order of the conversions in its text.
    switch (row.kind) {
    case PARAM_INT:
        return format_text(row.text, paramid);
    case PARAM_POOLMAX:
        // Takes the count from total_pools and ignores both parameters: with three pools, code 7
        // reads "3 Pool(s)".
        return format_text(row.text, total_pools);
    case PARAM_POOL_RANGE:
        // Indexes start at 0, so the upper end is one less than the count: with four pools and id
        // 9, code 26 reads "Invalid pool id 9 - range is 0 - 3".
        return format_text(row.text, paramid, total_pools - 1);
    case PARAM_NONE:
        return "";
    case PARAM_CMD:
        return format_text(row.text, "command");
    case PARAM_POOL:
        // The URL is looked up from the index at this moment, so the pool must still be in the
        // list; an index out of range leaves the quotes empty.
        return format_text(row.text, paramid, pool_url(paramid));
    case PARAM_STR:
        return format_text(row.text, text);
    case PARAM_BOTH:
        // The text comes from the caller. Code 68 uses this kind, so the URL of a removed pool is
        // the one passed in, not one looked up by an index that may no longer belong to it.
        return format_text(row.text, paramid, text);
    case PARAM_BOOL:
        // Any nonzero number counts as true: code 77 with 1 reads "Failover-Only set to true".
        return format_text(row.text, paramid ? "true" : "false");
    case PARAM_SET:
        // The reverse order of PARAM_BOTH: "queue" and 5 give "Set config 'queue' to 5" for code
        // 82. Swapping the two kinds would hand an int to %s.
        return format_text(row.text, text, paramid);
    case PARAM_PLAIN:
    // A kind without a case of its own is treated like plain text, and neither parameter is used.
    default:
        return row.text;
    }
}
