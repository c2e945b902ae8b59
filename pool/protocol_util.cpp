// Small helpers the pool protocols share: owned JSON values, line parsing,
// formatted text and the numeric form of a job id.
#include "pool/protocol_util.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/general/format_text.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/stats.h"
#include "pool/frontend.h"

json_ref json_parse_line(const char *line, json_error_t &error)
{
    return json_ref(json_loads(line, 0, &error));
}

json_ref parse_method_line(const char *line, const char **name)
{
    // Cleared before the parse, so a caller that reads the name after a failed decode finds null
    // and not a stale pointer.
    if (name)
        *name = nullptr;
    json_error_t error;
    json_ref message = json_parse_line(line, error);
    if (!message) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return message;
    }
    json_t *method = json_object_get(message.get(), "method");
    // The text is borrowed from the message: it stays valid only while the returned json_ref is
    // alive.
    if (name && json_is_string(method))
        *name = json_string_value(method);
    return message;
}

std::string json_escape_text(const std::string &text)
{
    // The nocheck variant accepts invalid UTF-8; json_dumps then refuses it and the text comes
    // back as it was.
    json_ref value(json_stringn_nocheck(text.data(), text.size()));
    if (!value)
        return text;
    char *dumped = json_dumps(value.get(), JSON_ENCODE_ANY);
    if (!dumped)
        return text;
    std::string quoted(dumped);
    free(dumped);
    if (quoted.size() < 2)
        return text;
    // Strips the quotes json_dumps adds: a"b is dumped as the six characters "a\"b", and the
    // middle four, a\"b, are returned.
    return quoted.substr(1, quoted.size() - 2);
}

int64_t job_id_number(const std::string &job_id)
{
    // strtoll: a 32-bit long would clip job values of 2^31 and more.
    long long value = strtoll(job_id.c_str(), nullptr, 10);
    // Keeps the low 32 bits and extends their sign: 2147483648 gives -2147483648, and 4294967301
    // gives 5.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

namespace
{

void print_handle_response()
{
    std::lock_guard<std::mutex> lock(applog_lock);
    fputs("handle response\n", stdout);
    fflush(stdout);
}

} // namespace

void copy_submit_line(const std::string &line, char *buffer)
{
    // The terminator lands at index SUBMIT_LINE_MAX - 2 at the latest, which leaves the last byte
    // free.
    size_t n = std::min(line.size(), SUBMIT_LINE_MAX - 2);
    memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
}

json_ref parse_response_line(const char *line)
{
    print_handle_response();
    json_error_t error;
    json_ref reply = json_parse_line(line, error);
    if (!reply)
        applog(LOG_LEVEL_INFO, "JSON decode failed(%d): %s", error.line, error.text);
    return reply;
}

int handle_share_reply(const char *line, pool *p)
{
    json_ref reply = parse_response_line(line);
    if (!reply)
        return false;
    json_t *id = json_object_get(reply.get(), "id");
    if (!id || json_is_null(id))
        return false;
    json_t *result = json_object_get(reply.get(), "result");
    json_t *err = json_object_get(reply.get(), "error");
    // A member holding JSON null is still a non-null pointer here, so a reply with both members
    // null passes and is counted as rejected.
    if (!result && !err)
        return false;
    bool accepted = json_is_true(result) && err && json_is_null(err);
    // An error that is an array or object gives no reason text.
    const char *reason = json_is_string(err) ? json_string_value(err) : nullptr;
    share_result(accepted, nullptr, reason, p);
    return true;
}

int check_job_by_id(const job_work *work, const pool *p)
{
    const std::string &current = p->job_template.job_id;
    // Without the empty checks, two empty ids would match before the first job and pass for
    // current work.
    if (work->job_id.empty() || current.empty() || work->job_id != current)
        return 2;
    return 0;
}
