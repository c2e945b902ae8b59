// The status codes of the API: severity, how the message is completed, and
// the message text of each.
#pragma once

#include <string>

enum api_severity { SEVERITY_ERR, SEVERITY_WARN, SEVERITY_INFO, SEVERITY_SUCC, SEVERITY_FAIL };

// How a message text is completed from the int and text parameters.
enum api_param_kind {
    PARAM_INT,        // one int: the int parameter
    PARAM_POOLMAX,    // one int: the pool count
    PARAM_POOL_RANGE, // the int parameter and the highest pool index
    PARAM_NONE,       // no message
    PARAM_CMD,        // the JSON member name "command"
    PARAM_POOL,       // the int parameter and that pool's URL
    PARAM_STR,        // the text parameter
    PARAM_BOTH,       // the int parameter, then the text parameter
    PARAM_BOOL,       // "true" or "false" of the int parameter
    PARAM_SET,        // the text parameter, then the int parameter
    PARAM_PLAIN,      // the text as it is
};

struct api_code {
    api_severity severity;
    int code;
    api_param_kind kind;
    const char *text;
};

// The row of a code, or null when the table has none.
const api_code *api_find_code(int code);
// The STATUS letter of a severity: S, I, W, E (F for the fail value).
const char *api_severity_letter(api_severity severity);
// The completed message text of a row.
std::string api_code_message(const api_code &row, int paramid, const char *param);
