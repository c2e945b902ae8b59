// The beam pool dialect: JSON-RPC 2.0 login with an API key, "job" and
// "cancel" pushes, and solutions sent as "solution".
#include "pool/beam.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

#include "backend/runtime.h"
#include "common/general/hex_text.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "pool/difficulty.h"
#include "pool/hex.h"
#include "pool/protocol_util.h"
#include "pool/transport_tls.h"

namespace {

// Logs in over TLS with a single request, turns job pushes into the job template and turns
// solutions into submit lines. The job and cancel decoders both work under job_lock and raise the
// new-job flag after releasing it. A cancel keeps the job's data and sets a second flag, which the
// next accepted job clears. The backend gets the job id as a number, while the pool is sent the id
// text, so an answer is matched by number before its solution is copied into the work and written
// out.
constexpr size_t SOLUTION_BYTES = 104;
constexpr const char *BEAM_LOGIN_TEMPLATE =
    "{\"method\":\"login\",\"api_key\":\"%s\",\"id\":\"login\",\"jsonrpc\":\"2.0\"}";
constexpr const char *BEAM_SUBMIT_TEMPLATE = "{\"method\":\"solution\",\"id\":\"%s\",\"nonce\":\"%"
                                             "s\",\"output\":\"%s\",\"jsonrpc\":\"2.0\"}";

int64_t pool_number(const pool *p) { return static_cast<int64_t>(p->pool_no); }

// The job decode; false (logged) leaves the template as it was.
bool decode_job_beam(pool *p, json_t *message)
{
    if (!p->rpc2) {
        applog(LOG_LEVEL_ERR, "Tried to decode job without JSON-RPC 2.0");
        return false;
    }
    // A unique_lock is used because it must be released before the end of the function; the early
    // returns release it by themselves.
    std::unique_lock<std::mutex> job_lock(p->job_lock);
    json_t *id = json_object_get(message, "id");
    if (!json_is_string(id)) {
        applog(LOG_LEVEL_ERR, "JSON invalid id");
        return false;
    }
    json_t *input = json_object_get(message, "input");
    if (!json_is_string(input)) {
        applog(LOG_LEVEL_ERR, "JSON invalid input");
        return false;
    }
    const char *hex = json_string_value(input);
    const size_t digits = json_string_length(input);
    // Two digits make one byte, so an odd count cannot be decoded.
    if (digits % 2 != 0) {
        applog(LOG_LEVEL_ERR, "Invalid job input");
        return false;
    }
    // The job record holds 256 bytes; a longer input cannot be mined as sent.
    if (digits > BEAM_INPUT_MAX_DIGITS) {
        applog(LOG_LEVEL_ERR, "Job input of %zu hex digits is longer than the %zu a job holds",
               digits, BEAM_INPUT_MAX_DIGITS);
        return false;
    }
    std::array<uint8_t, BEAM_INPUT_MAX_DIGITS / 2> bytes{};
    // An embedded NUL makes strlen shorter than the JSON length and is refused. Decoding into a
    // local buffer keeps a failure part of the way through from touching the template.
    if (strlen(hex) != digits || !hex2bin(bytes.data(), hex, digits / 2)) {
        applog(LOG_LEVEL_ERR, "Job input hex2bin error");
        return false;
    }
    json_t *difficulty = json_object_get(message, "difficulty");
    // The key must be present, but its type is not a reason to refuse the job: a value that is no
    // integer leaves packed empty. Both helpers below get the same packed value, so the difficulty
    // and the target come from one source.
    if (!difficulty) {
        applog(LOG_LEVEL_ERR, "JSON invalid difficulty");
        return false;
    }
    std::optional<int64_t> packed;
    if (json_is_integer(difficulty))
        packed = json_integer_value(difficulty);
    const double diff = beam_job_difficulty(packed);
    p->share_difficulty = diff;
    if (opt_debug)
        applog(LOG_LEVEL_DEBUG, "New job id: %s, input %s, diff: %f", json_string_value(id), hex,
               diff);

    // The template is written from here on, after the last check that can refuse the message.
    job_work &t = p->job_template;
    std::copy(bytes.begin(), bytes.begin() + static_cast<long>(digits / 2), t.data.begin());
    beam_fill_target(t.target.data(), packed);
    t.difficulty = diff;
    t.job_id = json_string_value(id);
    // Lifts an earlier cancel before the new job is announced; otherwise the generator would go on
    // holding off with a fresh job in place.
    pool_tclear(p, POOL_FLAG_JOB_CANCEL);
    t.pool_id = static_cast<uint64_t>(pool_number(p));
    // Released before the flag is raised, so a thread woken by the flag finds the template
    // complete and the lock free.
    job_lock.unlock();
    pool_tset(p, POOL_FLAG_NEW_JOB);
    return true;
}

// Acts on the current job alone. A cancel for another id, or one that arrives before the first
// job, returns false and leaves the template and the cancel flag as they are.
bool decode_cancel(pool *p, json_t *message)
{
    if (!p->rpc2) {
        applog(LOG_LEVEL_ERR, "Tried to decode job without JSON-RPC 2.0");
        return false;
    }
    std::unique_lock<std::mutex> job_lock(p->job_lock);
    json_t *id = json_object_get(message, "id");
    if (!json_is_string(id)) {
        applog(LOG_LEVEL_ERR, "JSON invalid id");
        return false;
    }
    if (opt_debug)
        applog(LOG_LEVEL_DEBUG, "Cancel job, id: %s", json_string_value(id));
    job_work &t = p->job_template;
    if (t.job_id.empty() || t.job_id != json_string_value(id))
        return false;
    // The generator holds off until the next job clears it.
    pool_tset(p, POOL_FLAG_JOB_CANCEL);
    t.pool_id = static_cast<uint64_t>(pool_number(p));
    job_lock.unlock();
    // A cancel is announced like a new job, and the cancel flag is already set by the time this
    // one is raised.
    pool_tset(p, POOL_FLAG_NEW_JOB);
    return true;
}

} // namespace

// ---- Login ---------------------------------------------------------------------------

bool stratum_login_beam(pool *p)
{
    const std::string key = json_escape_text(p->rpc_user.value_or(""));
    std::string request = format_text(BEAM_LOGIN_TEMPLATE, key.c_str());
    // The API key is the whole credential: the dump shows the request without it.
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", format_text(BEAM_LOGIN_TEMPLATE, MASKED_SECRET).c_str());
    bool sent;
    {
        std::lock_guard<std::mutex> lock(p->sock_lock);
        // Without a TLS session the test of p->ssl stops before the send, and the login fails as
        // it would on a send error.
        sent = p->ssl && send_line_ssl(p->ssl.get(), request.c_str());
    }
    if (!sent)
        return false;
    std::optional<std::string> line = stratum_recv_line_ssl(p);
    if (!line)
        return false;
    return stratum_login_reply_beam(p, line->c_str());
}

// Decides the login from the first line received. A job or cancel push that is accepted counts as
// success, since the pool is already serving this connection. Any other line must carry a result
// that is literally true.
bool stratum_login_reply_beam(pool *p, const char *line)
{
    if (stratum_handle_method_beam(p, line))
        return true;
    json_error_t error;
    json_ref reply = json_parse_line(line, error);
    if (!reply) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return false;
    }
    json_t *result = json_object_get(reply.get(), "result");
    if (!result) {
        applog(LOG_LEVEL_ERR, "JSON invalid result");
        return false;
    }
    if (json_is_true(result))
        return true;
    json_t *err = json_object_get(reply.get(), "error");
    // The error is logged as its text if it is a string and as "null" if it is a JSON null; a
    // missing error or one of another type gives an empty text.
    const char *text = json_is_string(err) ? json_string_value(err) : json_is_null(err) ? "null" : "";
    applog(LOG_LEVEL_ERR, "%s: fail, error: %s", "rpc2_login_decode_beam", text);
    return false;
}

// ---- Pool messages ---------------------------------------------------------------------

bool stratum_handle_method_beam(pool *p, const char *line)
{
    const char *name = nullptr;
    json_ref message = parse_method_line(line, &name);
    if (!name)
        return false;
    // The decoders raise the new-job flag themselves. If neither accepts the message, the flag is
    // cleared below; a line without a method name has returned before that and leaves it alone.
    bool taken = false;
    if (strcasecmp(name, "job") == 0)
        taken = decode_job_beam(p, message.get());
    else if (strcasecmp(name, "cancel") == 0)
        taken = decode_cancel(p, message.get());
    if (taken)
        return true;
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    if (opt_debug)
        applog(LOG_LEVEL_WARNING, "unknown stratum method %s!", name);
    return false;
}

int stratum_handle_response_beam(const char *line, pool *p)
{
    return handle_share_reply(line, p);
}

// ---- Work for the chips -------------------------------------------------------------------

int check_job_beam(job_work *work, pool *p) { return check_job_by_id(work, p); }

void pre_push_work_beam(job_work *work, pool *p, bool)
{
    work->pool_id = static_cast<uint64_t>(pool_number(p));
}

int push_work_beam(backend_runtime *rt, job_work *work)
{
    work_beam w{};
    w.pool_id = work->pool_id;
    // The backend identifies jobs by number, so the id text is converted here, and
    // nonce_pop_handler_beam converts the template's id the same way for its comparison.
    w.job_id = job_id_number(work->job_id);
    std::copy(work->data.begin(), work->data.begin() + w.header.size(), w.header.begin());
    // The extra part follows the header directly in the job data, so its start is the header's
    // size.
    std::copy(work->data.begin() + w.header.size(),
              work->data.begin() + w.header.size() + w.extra.size(), w.extra.begin());
    return rt->push_work ? rt->push_work(rt, &w) : 0;
}

int nonce_pop_handler_beam(pool *p, job_work *work, const void *answer)
{
    const auto *ans = static_cast<const ans_beam *>(answer);
    const std::string &current = p->job_template.job_id;
    // The whole number is compared, not just its low 32 bits. A stale answer returns 1 and leaves
    // work untouched.
    if (current.empty() || job_id_number(current) != ans->job_id) {
        applog(LOG_LEVEL_DEBUG, "beam answer for job %lld is stale", static_cast<long long>(ans->job_id));
        return 1;
    }
    work->solution.assign(ans->solution.begin(), ans->solution.end());
    work->solution_len = SOLUTION_BYTES;
    work->nonce = ans->nonce;
    return 0;
}

void stratum_prepare_upstream_work_beam(job_work *work, pool *, char *buffer)
{
    std::array<uint8_t, 8> nonce;
    for (size_t i = 0; i < nonce.size(); i++)
        nonce[i] = static_cast<uint8_t>(work->nonce >> (8 * i)); // least significant first
    // The pool is sent a fixed 104 bytes, which is 208 hex digits. The array starts as zeros and
    // the copy is limited by the smaller size, so a short solution is padded and a long one cut.
    std::array<uint8_t, SOLUTION_BYTES> solution{};
    std::copy_n(work->solution.begin(), std::min(work->solution.size(), solution.size()),
                solution.begin());
    // The id is taken from the work and not from the pool's template, which may have moved on to
    // another job since.
    const std::string id = json_escape_text(work->job_id);
    copy_submit_line(format_text(BEAM_SUBMIT_TEMPLATE, id.c_str(), hex_text(nonce).c_str(),
                                 hex_text(solution).c_str()),
                     buffer);
}
