// The grin29 pool dialect: JSON-RPC 2.0 login with a job template request,
// "job" pushes, and "submit" of 42-edge cycles.
#include "pool/grin29.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include "backend/runtime.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "pool/difficulty.h"
#include "pool/hex.h"
#include "pool/protocol_util.h"
#include "pool/transport.h"

// Turns the pool's text lines into the job template that work is built from, and found cycles back
// into submit lines. Login sends two requests and then reads lines until one ends it; jobs
// arriving then or later pass through the method handler to rpc2_job_decode, which fills
// p->job_template under job_lock. This counter gives each pushed work its start nonce, so
// pre_push_work_grin29 has to run before the push that opens a new job. An answer goes first to
// the pop handler, which stores nonce and edges in the work record, and then to the function that
// prints them as a line.
std::atomic<uint64_t> grin29_work_seq{0};

namespace {

constexpr uint32_t GRIN29_EDGE_BITS = 29;
constexpr size_t GRIN29_EDGES = 42;
constexpr size_t GRIN29_SOLUTION_BYTES = GRIN29_EDGES * 4; // 168
// The nonce occupies the front of the work's solution buffer, so edge i starts at byte 8 + 4 * i.
constexpr size_t GRIN29_NONCE_BYTES = 8;
// The pre_pow text: an even number of hex digits, 80 to 512 of them (a 40
// to 256-byte header), or empty to reuse the last header.
constexpr size_t PRE_POW_MIN_DIGITS = 80;
// Digit counts above this are refused, and 513 itself fails the separate parity test. The longest
// text accepted is therefore 512 digits, which decode to 256 bytes and exactly fill the local
// header array in rpc2_job_decode.
constexpr size_t PRE_POW_MAX_DIGITS = 513;

// The login and password slots take text that is already JSON-escaped; a raw quote in either would
// break the request. The same template serves the protocol dump, with the password masked.
constexpr const char *GRIN29_LOGIN_TEMPLATE =
    "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"login\", \"params\": {\"login\": \"%s\", "
    "\"pass\": \"%s\", \"agent\": \"%s\"}}";
constexpr const char *GETJOBTEMPLATE_REQUEST =
    "{\"id\": \"0\", \"jsonrpc\": \"2.0\", \"method\": \"getjobtemplate\", \"params\": null}";
constexpr size_t LOGIN_ID_MAX = 63;

// Releases the caller's lock before logging, so job_lock is not held during that output. The lock
// is passed by reference, so the caller's object knows it no longer owns the mutex and does not
// unlock it again. The constant false lets callers return this call directly.
bool job_decode_failed(std::unique_lock<std::mutex> &job_lock)
{
    job_lock.unlock();
    applog(LOG_LEVEL_WARNING, "rpc2_job_decode");
    return false;
}

} // namespace

// ---- Login -------------------------------------------------------------------

bool stratum_login_grin29(pool *p)
{
    // Pools of this dialect always run in JSON-RPC 2.0 mode; there is no
    // other login.
    if (!p->rpc2)
        return false;
    return stratum_authorize_grin29(p);
}

bool stratum_authorize_grin29(pool *p)
{
    // An absent user or password is sent as an empty string.
    const std::string user = json_escape_text(p->rpc_user.value_or(""));
    const std::string pass = json_escape_text(p->rpc_pass.value_or(""));
    std::string request =
        format_text(GRIN29_LOGIN_TEMPLATE, user.c_str(), pass.c_str(), GRIN29_AGENT);
    if (opt_protocol) {
        // The dump shows the request as sent, except for the password.
        applog(
            LOG_LEVEL_NOTICE, "> %s",
            format_text(GRIN29_LOGIN_TEMPLATE, user.c_str(), MASKED_SECRET, GRIN29_AGENT).c_str());
    }
    bool sent;
    {
        // The lock covers just this send and is released before the next request goes out.
        std::lock_guard<std::mutex> lock(p->sock_lock);
        sent = send_line(p->sock, request.c_str());
    }
    if (!sent)
        return false;
    // The job template is requested before the login reply has been read, so the replies and any
    // pushed jobs are sorted out in the loop below.
    if (!stratum_send_line(p, GETJOBTEMPLATE_REQUEST))
        return false;

    // Reads on while lines turn out to be jobs. A missing line ends the login as failed, and any
    // other verdict decides the result.
    for (;;) {
        std::optional<std::string> line = stratum_recv_line(p);
        if (!line)
            return false;
        grin29_login_step step = stratum_login_reply_grin29(p, line->c_str());
        if (step != grin29_login_step::more)
            return step == grin29_login_step::done;
    }
}

grin29_login_step stratum_login_reply_grin29(pool *p, const char *line)
{
    // Jobs may come before the login reply; they are taken as they come.
    if (stratum_handle_method_grin29(p, line))
        return grin29_login_step::more;

    json_error_t error;
    json_ref reply = json_parse_line(line, error);
    if (!reply) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return grin29_login_step::failed;
    }
    json_t *id = json_object_get(reply.get(), "id");
    json_t *result = json_object_get(reply.get(), "result");
    json_t *err = json_object_get(reply.get(), "error");
    if (json_is_integer(id) && json_integer_value(id) == 2 &&
        (!result || json_is_false(result) || (err && !json_is_null(err)))) {
        applog(LOG_LEVEL_ERR, "Stratum authentication failed");
        return grin29_login_step::failed;
    }
    // A string result is checked here, and the login id is kept when it reads "ok". An object
    // result fails that check but may carry a job, which the next step decodes. Neither return
    // value is consulted.
    rpc2_login_decode(reply.get(), p);
    if (json_is_object(result)) {
        if (json_t *job = json_object_get(result, "job"))
            rpc2_job_decode(job, p);
    }
    return grin29_login_step::done;
}

bool rpc2_login_decode(json_t *reply, pool *p)
{
    json_t *result = json_object_get(reply, "result");
    if (!json_is_string(result)) {
        applog(LOG_LEVEL_ERR, "JSON invalid result");
        applog(LOG_LEVEL_WARNING, "%s: fail", "rpc2_login_decode");
        return false;
    }
    const char *status = json_string_value(result);
    if (strcmp(status, "ok") != 0) {
        applog(LOG_LEVEL_ERR, "JSON returned status \"%s\"", status);
        return false;
    }
    json_t *id = json_object_get(reply, "id");
    if (!id) {
        applog(LOG_LEVEL_ERR, "JSON inval id");
        applog(LOG_LEVEL_WARNING, "%s: fail", "rpc2_login_decode");
        return false;
    }
    if (!json_is_string(id)) {
        applog(LOG_LEVEL_ERR, "JSON id is not a string");
        applog(LOG_LEVEL_WARNING, "%s: fail", "rpc2_login_decode");
        return false;
    }
    std::string login_id(json_string_value(id));
    if (login_id.size() > LOGIN_ID_MAX) {
        // The record keeps 63 bytes; the cut falls between characters so
        // that the id stays valid text when it is sent back.
        size_t cut = LOGIN_ID_MAX;
        // UTF-8 continuation bytes have the form 10xxxxxx, so the cut moves back until it stands
        // on the first byte of a character. If a three-byte character occupies bytes 62 to 64, the
        // cut moves from 63 to 62 and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(login_id[cut]) & 0xC0) == 0x80)
            cut--;
        login_id.resize(cut);
    }
    {
        // Submit lines read login_id under the same lock, so they cannot see a half-assigned
        // string.
        std::lock_guard<std::mutex> lock(p->protocol_lock);
        p->login_id = login_id;
    }
    if (opt_debug)
        applog(LOG_LEVEL_DEBUG, "Auth id: %s", login_id.c_str());
    return true;
}

// ---- Jobs ------------------------------------------------------------------------

bool rpc2_job_decode(json_t *params, pool *p)
{
    if (!p->rpc2) {
        applog(LOG_LEVEL_ERR, "Tried to decode job without JSON-RPC 2.0");
        return false;
    }
    // Held until the template is complete, and blob_lock is taken inside it. Code that needs both
    // must take them in this order, or two threads could deadlock.
    std::unique_lock<std::mutex> job_lock(p->job_lock);

    json_t *job_id = json_is_object(params) ? json_object_get(params, "job_id") : nullptr;
    if (!job_id) {
        applog(LOG_LEVEL_ERR, "JSON invalid job id");
        return job_decode_failed(job_lock);
    }
    // Job ids travel as 32-bit signed numbers; any other type has none.
    int32_t job_no = 0;
    std::string job_id_text;
    if (json_is_integer(job_id)) {
        // Keeps the low 32 bits and reads them as signed, so 4294967295 becomes -1. The text form
        // is made from the reduced number. A job_id of another type leaves the text empty, which
        // the nonce handler later treats as having no job.
        job_no = static_cast<int32_t>(static_cast<uint32_t>(json_integer_value(job_id)));
        job_id_text = std::to_string(job_no);
    }

    json_t *height_value = json_object_get(params, "height");
    if (!height_value) {
        applog(LOG_LEVEL_ERR, "JSON invalid height");
        return job_decode_failed(job_lock);
    }
    uint32_t height =
        json_is_integer(height_value) ? static_cast<uint32_t>(json_integer_value(height_value)) : 0;

    json_t *blob = json_object_get(params, "pre_pow");
    if (!json_is_string(blob)) {
        applog(LOG_LEVEL_ERR, "JSON invalid blob");
        return job_decode_failed(job_lock);
    }
    const char *hex = json_string_value(blob);
    size_t digits = strlen(hex);
    applog(LOG_LEVEL_DEBUG, "Job id: %ld Height %lld hexblob %s", static_cast<long>(job_no),
           static_cast<long long>(height), hex);
    // Zero digits pass, 78 are too few, and even counts from 80 to 512 pass. This must come before
    // decoding, because the header array has room for only 256 bytes.
    if (digits % 2 != 0 || (digits >= 1 && digits < PRE_POW_MIN_DIGITS) ||
        digits > PRE_POW_MAX_DIGITS) {
        applog(LOG_LEVEL_ERR, "JSON invalid blob length");
        return job_decode_failed(job_lock);
    }

    // An empty pre_pow skips this block, and the template is then rebuilt from the stored header,
    // job id and difficulty with the new height.
    if (digits > 0) {
        const char *failure = nullptr;
        {
            std::lock_guard<std::mutex> blob_lock(p->blob_lock);
            std::array<uint8_t, 256> header{};
            size_t header_len = digits / 2;
            if (!hex2bin(header.data(), hex, header_len)) {
                failure = "JSON invalid blob";
            } else {
                try {
                    p->stored_blob.assign(header.begin(),
                                          header.begin() + static_cast<long>(header_len));
                } catch (const std::bad_alloc &) {
                    // An empty stored header means that none is available, so a later job with an
                    // empty pre_pow is refused instead of using leftover bytes.
                    p->stored_blob.clear();
                    failure = "RPC2 OOM!";
                }
            }
            // Looked up only when the header was decoded and stored, so an earlier failure keeps
            // its own message.
            json_t *difficulty = failure ? nullptr : json_object_get(params, "difficulty");
            // A difficulty that is not an integer reads as 0, and one below
            // 1 would give an all-ones or an all-zero target (every nonce a
            // share, or none): such a job is refused like one without a
            // difficulty.
            if (!failure &&
                (!difficulty || !json_is_integer(difficulty) || json_integer_value(difficulty) < 1))
                failure = "JSON invalid difficulty";
            if (!failure) {
                p->share_difficulty = static_cast<double>(json_integer_value(difficulty));
                p->stored_job_id = job_id_text;
            }
        }
        if (failure) {
            applog(LOG_LEVEL_ERR, "%s", failure);
            return job_decode_failed(job_lock);
        }
    }

    // Reached with an empty header when a job asks to reuse one before any has been stored.
    if (p->stored_blob.empty()) {
        applog(LOG_LEVEL_WARNING, "Work requested before it was received");
        return job_decode_failed(job_lock);
    }
    job_work &tmpl = p->job_template;
    std::copy(p->stored_blob.begin(), p->stored_blob.end(), tmpl.data.begin());
    double difficulty = p->share_difficulty;
    // The target is derived from the stored difficulty. With difficulty 4 the 64-bit value is
    // 0xFFFF * 2^48 / 4 = 0x3FFFC00000000000, placed in bytes 24 to 31 with the other bytes zero.
    grin29_fill_target(tmpl.target.data(), difficulty);
    tmpl.difficulty = difficulty;
    tmpl.job_id = p->stored_job_id;
    tmpl.height = height;
    tmpl.edge_bits = GRIN29_EDGE_BITS;
    return true;
}

bool stratum_handle_method_grin29(pool *p, const char *line)
{
    // The name stays null when the line yields no method, and false tells the caller to interpret
    // the line another way. The login code relies on this to recognise its reply.
    const char *name = nullptr;
    json_ref message = parse_method_line(line, &name);
    if (!name)
        return false;
    if (strcasecmp(name, "getjobtemplate") != 0 && strcasecmp(name, "job") != 0)
        return false;

    // A pushed job carries it in "params", the reply to getjobtemplate in "result".
    json_t *job = json_object_get(message.get(), "params");
    if (!job)
        job = json_object_get(message.get(), "result");
    // If neither member exists, job is null; the decoder accepts that and refuses it as a missing
    // job id.
    bool decoded = rpc2_job_decode(job, p);
    // The flag follows the latest job line: a decoded job raises it and a refused one lowers it,
    // even if an earlier job had raised it.
    if (decoded)
        pool_tset(p, POOL_FLAG_NEW_JOB);
    else
        pool_tclear(p, POOL_FLAG_NEW_JOB);
    return decoded;
}

// ---- Share results -------------------------------------------------------------------

int stratum_handle_response_grin29(const char *line, pool *p)
{
    return handle_share_reply(line, p);
}

// ---- Work for the chips --------------------------------------------------------------------

int check_job_grin29(job_work *work, pool *p) { return check_job_by_id(work, p); }

void pre_push_work_grin29(job_work *work, pool *p, bool first_push_of_new_job)
{
    // Widened through a signed type first, so a negative pool number would be sign-extended.
    work->pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
    if (first_push_of_new_job)
        grin29_work_seq = 0;
}

int push_work_grin29(backend_runtime *rt, job_work *work)
{
    // This record lives on the stack, so a backend that needs it after push_work returns must copy
    // it.
    work_grin29 w{};
    w.pool_id = work->pool_id;
    w.job_id = job_id_number(work->job_id);
    std::copy(work->data.begin(), work->data.begin() + w.header.size(), w.header.begin());
    w.start_nonce = grin29_work_seq.load(std::memory_order_relaxed);
    dump_target_diff(work->target.data(), work->difficulty);
    // Loading and adding are separate steps, which is enough with a single writer; two concurrent
    // pushes could otherwise get the same start nonce. Successive works of a job start at 0, 1, 2
    // and so on, and the counter advances even when the backend has no push function.
    grin29_work_seq.fetch_add(1, std::memory_order_relaxed);
    if (rt->push_work)
        rt->push_work(rt, &w);
    return 0;
}

int nonce_pop_handler_grin29(pool *p, job_work *work, const void *answer)
{
    const auto *ans = static_cast<const ans_grin29 *>(answer);
    const std::string &current = p->job_template.job_id;
    // Without a job id the pool holds no job an answer could belong to.
    if (current.empty() || job_id_number(current) != ans->job_id)
        return 1;
    // The buffer is 176 bytes: 8 for the nonce and 168 for the edges. The solution_len set below
    // counts the edges alone.
    work->solution.assign(GRIN29_NONCE_BYTES + GRIN29_SOLUTION_BYTES, 0);
    memcpy(work->solution.data(), &ans->nonce, GRIN29_NONCE_BYTES);
    memcpy(work->solution.data() + GRIN29_NONCE_BYTES, ans->solution.data(), GRIN29_SOLUTION_BYTES);
    work->solution_len = GRIN29_SOLUTION_BYTES;
    work->nonce = ans->nonce;
    return 0;
}

void stratum_prepare_upstream_work_grin29(job_work *work, pool *p, char *buffer)
{
    std::string login_id;
    {
        // Escapes into a local copy, so the lock is not held while the line is built.
        std::lock_guard<std::mutex> lock(p->protocol_lock);
        login_id = json_escape_text(p->login_id);
    }
    std::string line = format_text(
        "{\"id\":\"%s\",\"jsonrpc\":\"2.0\",\"method\":\"submit\",\"params\":{\"edge_bits\":%d,"
        "\"height\": %d,\"job_id\":%s,\"nonce\":",
        login_id.c_str(), static_cast<int>(work->edge_bits), static_cast<int>(work->height),
        work->job_id.c_str());
    line += format_text("%llu", static_cast<unsigned long long>(work->nonce));
    line += ",\"pow\":[";
    for (size_t i = 0; i < GRIN29_EDGES; i++) {
        int32_t edge = 0;
        size_t at = GRIN29_NONCE_BYTES + i * 4;
        // An edge not fully inside the buffer is printed as 0. For the last one, i = 41, the
        // offset is 8 + 164 = 172 and its end is 176, just the size that the nonce handler
        // allocates.
        if (at + 4 <= work->solution.size())
            memcpy(&edge, work->solution.data() + at, 4);
        line += format_text(i == 0 ? "%d" : ",%d", edge);
    }
    line += "]}}\r\n";
    copy_submit_line(line, buffer);
}
