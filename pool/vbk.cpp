// The vbk pool dialect: capabilities, authentication and subscription, jobs and
// mempool updates turned into the 64-byte header, and MINING_SUBMIT of nonces.
#include "pool/vbk.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "backend/runtime.h"
#include "common/general/byte_order.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/stats.h"
#include "pool/difficulty.h"
#include "pool/hex.h"
#include "pool/protocol_util.h"
#include "pool/transport.h"

// Carries one pool connection from login to share submission. Login is a strict dialogue of
// capabilities, authentication and subscription; after it, job messages fill the pool's
// job_template under job_lock with header, target and job words. The work side then compares its
// copy with that template, stamps a time into it, pushes it to a device and checks the answer
// against the template before a submit line is built. The time word links these steps: it leaves
// as job_tag, returns with the nonce and goes into the submission. vbk_last_ntime is shared by
// successive pushes so that repeats of one job get rising times.
std::atomic<uint32_t> vbk_last_ntime{0};

namespace {

// Layout, integers big-endian: block index 0-3, version 4-5, three previous-hash tails 6-17, 18-26
// and 27-35, merkle part 36-51, time 52-55, difficulty 56-59. decode_job_vbk leaves bytes 60-63
// zero.
constexpr size_t VBK_HEADER_BYTES = 64;
constexpr size_t HASH_BYTES = 24;    // previous block hashes and the mining target
constexpr size_t MERKLE_BYTES = 16;  // the part of the merkle root the header keeps
constexpr size_t MERKLE_AT = 36;
constexpr size_t TIME_AT = 52;
constexpr size_t DIFFICULTY_AT = 56;
constexpr size_t CAPABILITY_FLAGS = 6;
constexpr int AUTH_REQUEST_ID = 1;
constexpr int SUBSCRIBE_REQUEST_ID = 2;
constexpr int UPDATE_FREQUENCY_MS = 100;

// Where the job words sit in job_work::algo_words.
constexpr size_t WORD_JOB_ID = 0;
constexpr size_t WORD_TIME = 4;
// These are byte offsets, not indexes: id in 0-3, time in 4-7, extra nonce in 8-15. The last one
// is 8 bytes wide, so a further word would have to start at 16.
constexpr size_t WORD_EXTRA_NONCE = 8;

// Takes password, request id and user in that order. The texts land between JSON quotes, so they
// must be escaped before formatting.
constexpr const char *AUTH_TEMPLATE =
    "{\"command\":\"MINING_AUTH\",\"password\":{\"data\":\"%s\",\"type\":\"PASSWORD\"},"
    "\"request_id\":{\"data\":%d,\"type\":\"REQUEST_ID\"},\"username\":{\"data\":\"%s\","
    "\"type\":\"USERNAME\"}}";
constexpr const char *SUBSCRIBE_TEMPLATE =
    "{\"command\":\"MINING_SUBSCRIBE\",\"request_id\":{\"data\":%d,\"type\":\"REQUEST_ID\"},"
    "\"update_frequency_ms\":{\"data\":%d,\"type\":\"FREQUENCY_MS\"}}";
// Arguments go in the order request id, job id, time, nonce, extra nonce, and each must have
// exactly the type its conversion names; the casts in stratum_prepare_upstream_work_vbk exist for
// that.
constexpr const char *VBK_SUBMIT_TEMPLATE =
    "{\"command\":\"MINING_SUBMIT\",\"request_id\":{\"data\":%d,\"type\":\"REQUEST_ID\"},"
    "\"job_id\":{\"data\":%d,\"type\":\"JOB_ID\"},\"nTime\":{\"data\":%ld,\"type\":\"TIMESTAMP\"},"
    "\"nonce\":{\"data\":%u,\"type\":\"NONCE\"},\"extra_nonce\":{\"data\":%lld,\"type\":"
    "\"EXTRA_NONCE\"}}";
constexpr const char *TIME_TOO_NEW = "time-too-new";

struct command_name {
    const char *text;
    int code;
};
// Searched from the top for an exact, case-sensitive match. A command without a row here comes out
// of get_command_type as VBK_OTHER.
constexpr std::array<command_name, 9> COMMANDS = {{
    {"CAPABILITIES", VBK_CAPABILITIES},
    {"MINING_AUTH_FAILURE", VBK_MINING_AUTH_FAILURE},
    {"MINING_AUTH_SUCCESS", VBK_MINING_AUTH_SUCCESS},
    {"MINING_SUBSCRIBE_FAILURE", VBK_MINING_SUBSCRIBE_FAILURE},
    {"MINING_SUBSCRIBE_SUCCESS", VBK_MINING_SUBSCRIBE_SUCCESS},
    {"MINING_SUBMIT_FAILURE", VBK_MINING_SUBMIT_FAILURE},
    {"MINING_SUBMIT_SUCCESS", VBK_MINING_SUBMIT_SUCCESS},
    {"MINING_JOB", VBK_MINING_JOB},
    {"MINING_MEMPOOL_UPDATE", VBK_MINING_MEMPOOL_UPDATE},
}};

// Bit flags, counted from the end of the capability string.
constexpr std::array<const char *, CAPABILITY_FLAGS> CAPABILITY_NAMES = {
    "MINING_AUTH",      "MINING_SUBSCRIBE", "MINING_SUBMIT", "MINING_UNSUBSCRIBE",
    "MINING_RESET_ACK", "MINING_MEMPOOL_UPDATE_ACK"};

// Stores in host byte order, unlike the big-endian header fields; the vbk_job_word readers copy
// back the same way, so values survive the round trip. memcpy also frees the offset from any
// alignment demand.
void put_word32(job_work &w, size_t at, uint32_t v) { memcpy(w.algo_words.data() + at, &v, 4); }
void put_word64(job_work &w, size_t at, uint64_t v) { memcpy(w.algo_words.data() + at, &v, 8); }

// The "data" member of a wrapped value, or null when the member is missing
// or is no wrapper.
json_t *wrapped(json_t *message, const char *name)
{
    // Both lookups give borrowed references, so the result must not be released and is valid only
    // as long as the message is.
    json_t *field = json_object_get(message, name);
    return json_is_object(field) ? json_object_get(field, "data") : nullptr;
}

// An integer field; another JSON type reads as 0. False when missing.
bool wrapped_integer(json_t *message, const char *name, int64_t &out)
{
    json_t *data = wrapped(message, name);
    if (!data)
        return false;
    out = json_is_integer(data) ? json_integer_value(data) : 0;
    return true;
}

// The first `len` bytes of a hex field of at least 2 * len digits.
bool wrapped_hex(json_t *message, const char *name, uint8_t *out, size_t len)
{
    json_t *data = wrapped(message, name);
    // The length check keeps hex2bin from running past the end of a short string. Longer strings
    // pass and only their front is decoded: a 64-digit merkle root yields its first 16 bytes.
    if (!json_is_string(data) || json_string_length(data) < 2 * len)
        return false;
    return hex2bin(out, json_string_value(data), len);
}

// One line of the login, parsed; null (logged) when none came or it is no JSON.
json_ref login_reply(pool *p, const char *step)
{
    std::optional<std::string> line = stratum_recv_line(p);
    if (!line) {
        applog(LOG_LEVEL_ERR, "%s stratum_recv_line failed!", step);
        return json_ref();
    }
    json_error_t error;
    json_ref reply = json_parse_line(line->c_str(), error);
    if (!reply)
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
    return reply;
}

// Takes the text to send and the text to log separately, so that a caller can keep a secret out of
// the protocol log. True means the line was sent, not that the server agreed; the caller reads the
// reply itself.
bool send_login_request(pool *p, const std::string &request, const std::string &dump,
                        const char *step)
{
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", dump.c_str());
    bool sent;
    {
        // Held for the write alone; the wait for the reply happens after it is released, so other
        // senders are not blocked by a slow server.
        std::lock_guard<std::mutex> lock(p->sock_lock);
        sent = send_line(p->sock, request.c_str());
    }
    if (!sent)
        applog(LOG_LEVEL_ERR, "%s stratum_send_line error!", step);
    return sent;
}

// Accepts both a bare string and the wrapped form, bare first. The text belongs to the message and
// must be used before that is freed; null means no readable reason.
const char *reason_of(json_t *message)
{
    json_t *reason = json_object_get(message, "reason");
    if (json_is_string(reason))
        return json_string_value(reason);
    reason = wrapped(message, "reason");
    return json_is_string(reason) ? json_string_value(reason) : nullptr;
}

// Common exit of both decoders, called before they touch the template, so a malformed message
// leaves the previous job's contents in place.
bool refuse_job(pool *p)
{
    applog(LOG_LEVEL_ERR, "%s: invalid parameters", "stratum_handle_method_vbk");
    pool_tclear(p, POOL_FLAG_NEW_JOB);
    return false;
}

// Parses everything into locals first and takes job_lock just to copy, so readers of the template
// see either the old job or the whole new one.
bool decode_job_vbk(pool *p, json_t *message)
{
    int64_t job_id, version, index, timestamp, difficulty, extra_nonce;
    std::array<uint8_t, HASH_BYTES> prev{}, second{}, third{}, target{};
    std::array<uint8_t, MERKLE_BYTES> merkle{};
    // All eleven fields are required; the first one missing or too short refuses the job.
    if (!wrapped_integer(message, "job_id", job_id) ||
        !wrapped_integer(message, "block_version", version) ||
        !wrapped_integer(message, "block_index", index) ||
        !wrapped_integer(message, "timestamp", timestamp) ||
        !wrapped_integer(message, "difficulty", difficulty) ||
        !wrapped_integer(message, "extra_nonce_start", extra_nonce) ||
        !wrapped_hex(message, "previous_block_hash", prev.data(), HASH_BYTES) ||
        !wrapped_hex(message, "second_previous_block_hash", second.data(), HASH_BYTES) ||
        !wrapped_hex(message, "third_previous_block_hash", third.data(), HASH_BYTES) ||
        !wrapped_hex(message, "merkle_root", merkle.data(), MERKLE_BYTES) ||
        !wrapped_hex(message, "mining_target", target.data(), HASH_BYTES))
        return refuse_job(p);

    std::array<uint8_t, VBK_HEADER_BYTES> header{};
    store_be32(&header[0], static_cast<uint32_t>(index));
    // Only the low 16 bits of the version fit, high byte first: version 2 becomes 00 02.
    header[4] = static_cast<uint8_t>(version >> 8);
    header[5] = static_cast<uint8_t>(version);
    // Each previous hash keeps its tail: bytes 12-23 of the nearest one, 15-23 of the two older
    // ones. The pieces join without gaps: 6 + 12 = 18, 18 + 9 = 27, 27 + 9 = 36, which is
    // MERKLE_AT.
    memcpy(&header[6], prev.data() + 12, 12);
    memcpy(&header[18], second.data() + 15, 9);
    memcpy(&header[27], third.data() + 15, 9);
    memcpy(&header[MERKLE_AT], merkle.data(), MERKLE_BYTES);
    store_be32(&header[TIME_AT], static_cast<uint32_t>(timestamp));
    store_be32(&header[DIFFICULTY_AT], static_cast<uint32_t>(difficulty));

    // Narrowed to unsigned 32 bits first, so the number matches the header word and cannot turn
    // negative.
    const double diff = static_cast<double>(static_cast<uint32_t>(difficulty));
    {
        std::lock_guard<std::mutex> lock(p->job_lock);
        job_work &t = p->job_template;
        // Wrapped to signed 32 bits because the submission prints the id with %d; 4294967295
        // becomes "-1" in both places.
        t.job_id = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(job_id)));
        put_word32(t, WORD_JOB_ID, static_cast<uint32_t>(job_id));
        put_word32(t, WORD_TIME, static_cast<uint32_t>(timestamp));
        put_word64(t, WORD_EXTRA_NONCE, static_cast<uint64_t>(extra_nonce));
        std::copy(header.begin(), header.end(), t.data.begin());
        std::copy(target.begin(), target.end(), t.target.begin());
        t.difficulty = diff;
        p->share_difficulty = diff;
        t.pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
    }
    // Raised after the template is complete and job_lock is free, so a thread reacting to the flag
    // finds the finished job.
    pool_tset(p, POOL_FLAG_NEW_JOB);
    return true;
}

// Replaces just the job id and the merkle part. Target, difficulty, time, extra nonce and the
// other header bytes stay from the last full job, so the update has meaning only after one.
bool decode_mempool_update(pool *p, json_t *message)
{
    std::array<uint8_t, MERKLE_BYTES> merkle{};
    if (!wrapped_hex(message, "new_merkle_root", merkle.data(), MERKLE_BYTES))
        return refuse_job(p);
    json_t *id = wrapped(message, "job_id");
    // Unlike the merkle root, the id is not required here: a missing or non-integer one counts as
    // 0 and the update still goes through.
    const uint32_t job_id = json_is_integer(id) ? static_cast<uint32_t>(json_integer_value(id)) : 0;
    {
        std::lock_guard<std::mutex> lock(p->job_lock);
        job_work &t = p->job_template;
        put_word32(t, WORD_JOB_ID, job_id);
        t.job_id = std::to_string(static_cast<int32_t>(job_id));
        std::copy(merkle.begin(), merkle.end(), t.data.begin() + MERKLE_AT);
        t.pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
    }
    pool_tset(p, POOL_FLAG_NEW_JOB);
    return true;
}

} // namespace

uint32_t vbk_job_word_id(const job_work &work)
{
    uint32_t v;
    memcpy(&v, work.algo_words.data() + WORD_JOB_ID, 4);
    return v;
}

// Holds the pool's time after decoding, the embedded time after pre_push_work_vbk_at, and the
// answer's time after nonce_pop_handler_vbk.
uint32_t vbk_job_word_time(const job_work &work)
{
    uint32_t v;
    memcpy(&v, work.algo_words.data() + WORD_TIME, 4);
    return v;
}

// Set from extra_nonce_start when a full job is decoded and sent back unchanged with the share.
uint64_t vbk_job_word_extra_nonce(const job_work &work)
{
    uint64_t v;
    memcpy(&v, work.algo_words.data() + WORD_EXTRA_NONCE, 8);
    return v;
}

// A null or non-object message, or one whose command is no string, is logged and gives
// VBK_NO_COMMAND; an unknown command gives VBK_OTHER without a log line.
int get_command_type(json_t *message)
{
    json_t *command = json_is_object(message) ? json_object_get(message, "command") : nullptr;
    if (!json_is_string(command)) {
        applog(LOG_LEVEL_ERR, "JSON does not have 'command' object");
        return VBK_NO_COMMAND;
    }
    const char *text = json_string_value(command);
    for (const command_name &c : COMMANDS)
        if (strcmp(text, c.text) == 0)
            return c.code;
    return VBK_OTHER;
}

// ---- Login -------------------------------------------------------------------------

bool stratum_login_vbk(pool *p)
{
    // The order matters, as each step reads one line and takes it for its own reply. The first
    // failure ends the login, so nothing is sent to a server that failed the capability check.
    return stratum_capabilities_vbk(p) && stratum_authorize_vbk(p) && stratum_subscribe_vbk(p);
}

bool stratum_capabilities_vbk(pool *p)
{
    // The server speaks first: nothing is sent.
    std::optional<std::string> line = stratum_recv_line(p);
    if (!line) {
        applog(LOG_LEVEL_ERR, "%s stratum_recv_line failed!", "stratum_capabilities_vbk");
        return false;
    }
    json_error_t error;
    json_ref message = json_parse_line(line->c_str(), error);
    if (!message) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return false;
    }
    if (get_command_type(message.get()) != VBK_CAPABILITIES) {
        applog(LOG_LEVEL_ERR,
               "Server did not send its capabilities at the beginning of the setup process! "
               "Instead, it sent the command: %s",
               line->c_str());
        return false;
    }
    json_t *flags = wrapped(message.get(), "capabilities");
    if (!json_is_string(flags) || json_string_length(flags) < CAPABILITY_FLAGS) {
        applog(LOG_LEVEL_ERR, "The server did not send a valid capabilities command!");
        return false;
    }
    const char *text = json_string_value(flags);
    const size_t len = json_string_length(flags);
    bool all = true;
    for (size_t i = 0; i < CAPABILITY_FLAGS; i++) {
        // Flag 0 is the last character: in "111110" i = 0 reads text[5], a '0', so MINING_AUTH is
        // reported as unsupported. Extra characters at the front are ignored, and the loop runs on
        // so that each missing command gets logged.
        if (text[len - 1 - i] != '1') {
            applog(LOG_LEVEL_ERR,
                   "The specified server does not support %s according to its bitflag (%s)",
                   CAPABILITY_NAMES[i], text);
            all = false;
        }
    }
    if (all)
        applog(LOG_LEVEL_DEBUG,
               "The specified server supports all necessary commands (bitflag: %s)", text);
    return all;
}

bool stratum_authorize_vbk(pool *p)
{
    const std::string user = json_escape_text(p->rpc_user.value_or(""));
    const std::string pass = json_escape_text(p->rpc_pass.value_or(""));
    // The dump shows the request as sent, except for the password.
    if (!send_login_request(
            p, format_text(AUTH_TEMPLATE, pass.c_str(), AUTH_REQUEST_ID, user.c_str()),
            format_text(AUTH_TEMPLATE, MASKED_SECRET, AUTH_REQUEST_ID, user.c_str()),
            "stratum_authorize_vbk"))
        return false;
    json_ref reply = login_reply(p, "stratum_authorize_vbk");
    if (!reply)
        return false;
    if (get_command_type(reply.get()) == VBK_MINING_AUTH_SUCCESS) {
        applog(LOG_LEVEL_DEBUG, "Successfully authenticated to server!");
        return true;
    }
    if (const char *reason = reason_of(reply.get()))
        applog(LOG_LEVEL_ERR, "Unable to authenticate to the server: %s", reason);
    else
        applog(LOG_LEVEL_ERR,
               "The server did not send a valid mining authentication response command!");
    return false;
}

bool stratum_subscribe_vbk(pool *p)
{
    bool ok = false;
    std::string request = format_text(SUBSCRIBE_TEMPLATE, SUBSCRIBE_REQUEST_ID, UPDATE_FREQUENCY_MS);
    if (send_login_request(p, request, request, "stratum_subscribe_vbk")) {
        if (json_ref reply = login_reply(p, "stratum_subscribe_vbk")) {
            if (get_command_type(reply.get()) == VBK_MINING_SUBSCRIBE_SUCCESS) {
                applog(LOG_LEVEL_DEBUG, "Successfully subscribed to server!");
                ok = true;
            } else if (const char *reason = reason_of(reply.get())) {
                applog(LOG_LEVEL_ERR, "Unable to subscribe to the server: %s", reason);
            } else {
                applog(LOG_LEVEL_ERR,
                       "The server did not send a valid mining subscription response command!");
            }
        }
    }
    // Reset whether or not the subscription succeeded. Submissions then count 2500000, 2500001 and
    // so on, well clear of login ids 1 and 2.
    p->submit_id = VBK_FIRST_SUBMIT_ID;
    return ok;
}

// ---- Pool messages ------------------------------------------------------------------

bool stratum_handle_method_vbk(pool *p, const char *line)
{
    json_ref message = parse_method_line(line, nullptr);
    if (!message)
        return false;
    switch (get_command_type(message.get())) {
    case VBK_MINING_JOB:
        return decode_job_vbk(p, message.get());
    case VBK_MINING_MEMPOOL_UPDATE:
        return decode_mempool_update(p, message.get());
    // False covers several cases alike: a line that did not parse, a refused job and a command
    // that carries no work.
    default:
        return false;
    }
}

// Returns 0 only for a line that is no JSON. Any other line returns 1 after a call to
// share_result, with accepted set for MINING_SUBMIT_SUCCESS alone.
int stratum_handle_response_vbk(const char *line, pool *p)
{
    json_error_t error;
    json_ref message = json_parse_line(line, error);
    if (!message) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return false;
    }
    bool accepted = false;
    const char *reason = nullptr;
    switch (get_command_type(message.get())) {
    case VBK_MINING_SUBMIT_SUCCESS:
        accepted = true;
        break;
    case VBK_MINING_SUBMIT_FAILURE: {
        json_t *r = wrapped(message.get(), "reason");
        // Points into message, which lives until the function returns, so the text is still valid
        // for share_result even after the disconnect below.
        reason = json_is_string(r) ? json_string_value(r) : nullptr;
        applog(LOG_LEVEL_ERR, "%s, Submitting a share failed for the following reason: %s\n",
               "stratum_handle_response_vbk", reason ? reason : "");
        if (reason && strcmp(reason, TIME_TOO_NEW) == 0) {
            // Our clock runs ahead of the pool's: start over with a fresh
            // connection and the pool's own time stamps.
            stratum_disconnect(p);
            pool_tclear(p, POOL_FLAG_NEW_JOB);
            pool_died(p);
            applog(LOG_LEVEL_ERR, "Stratum connection interrupted");
        }
        break;
    }
    default:
        break;
    }
    share_result(accepted, nullptr, reason, p);
    return true;
}

// ---- Work for the chips -----------------------------------------------------------------

int check_job_vbk(job_work *work, pool *p)
{
    // Returns 2 when the caller must take the template over and 0 when its copy still serves. The
    // template is read without locking here, so the caller holds job_lock, as the work generator
    // does. An empty id on either side counts as new, which covers the first round.
    const job_work &t = p->job_template;
    if (work->job_id.empty() || t.job_id.empty())
        return 2;
    // Only the merkle part decides. A job that differs just in its id is not new;
    // pre_push_work_vbk_at picks up such an id.
    if (!std::equal(work->data.begin() + MERKLE_AT, work->data.begin() + MERKLE_AT + MERKLE_BYTES,
                    t.data.begin() + MERKLE_AT))
        return 2;
    return 0;
}

void embed_timestamp(uint8_t *header, uint32_t time) { store_be32(header + TIME_AT, time); }

void pre_push_work_vbk_at(job_work *work, pool *p, bool first_push_of_new_job, uint32_t now)
{
    uint32_t t;
    if (first_push_of_new_job) {
        const uint32_t job_time = vbk_job_word_time(*work);
        // A new job starts at the later of pool time and clock: job time 1000 with clock 990 gives
        // 1000, with clock 1005 gives 1005. The last stamp is not consulted, so time may step back
        // here.
        t = job_time > now ? job_time : now;
    } else {
        // Relaxed order is enough since no other data is published through this value. The load
        // and the store below are separate steps, so pushes must come from one thread, or two
        // could pick the same time.
        const uint32_t last = vbk_last_ntime.load(std::memory_order_relaxed);
        // Keeps repeats of a job distinct: three chains served within second 1005 get 1005, 1006
        // and 1007. Once the clock has passed the last stamp, the clock is used again.
        t = last >= now ? last + 1 : now;
    }
    {
        // A mempool update with the same merkle root only renames the job.
        std::lock_guard<std::mutex> lock(p->job_lock);
        // The lock is taken here, so the caller must not hold job_lock, in contrast to
        // check_job_vbk.
        const job_work &tmpl = p->job_template;
        if (work->job_id != tmpl.job_id) {
            work->job_id = tmpl.job_id;
            put_word32(*work, WORD_JOB_ID, vbk_job_word_id(tmpl));
        }
    }
    embed_timestamp(work->data.data(), t);
    // Must equal the header's time: push_work_vbk sends this word along as job_tag, and the answer
    // is matched to its time through it.
    put_word32(*work, WORD_TIME, t);
    vbk_last_ntime.store(t, std::memory_order_relaxed);
    work->pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
}

void pre_push_work_vbk(job_work *work, pool *p, bool first_push_of_new_job)
{
    pre_push_work_vbk_at(work, p, first_push_of_new_job, static_cast<uint32_t>(time(nullptr)));
}

int push_work_vbk(backend_runtime *rt, job_work *work)
{
    work_vbk w{};
    w.pool_id = work->pool_id;
    w.job_id = static_cast<int64_t>(vbk_job_word_id(*work));
    std::copy(work->data.begin(), work->data.begin() + VBK_HEADER_BYTES, w.header.begin());
    w.job_tag = vbk_job_word_time(*work);
    w.target_bits = static_cast<uint32_t>(bit_difficulty(work->target.data()));
    // w lives on this stack frame, so the pointer is good only during the call. A runtime without
    // a push hook yields 0.
    return rt->push_work ? rt->push_work(rt, &w) : 0;
}

int nonce_pop_handler_vbk(pool *p, job_work *work, const void *answer)
{
    const auto *ans = static_cast<const ans_vbk *>(answer);
    // Compares the answer's header tail with the current template from byte 36 on. A changed
    // merkle root means the nonce belongs to a replaced job, and 1 tells the caller to drop it.
    if (!std::equal(ans->header_tail.begin(), ans->header_tail.end(),
                    p->job_template.data.begin() + MERKLE_AT)) {
        applog(LOG_LEVEL_ERR, "vbk job retired\n");
        return 1;
    }
    work->nonce = ans->nonce;
    // Takes the time the nonce was found with, not the newest one: an answer to the push stamped
    // 1005 must be submitted with 1005 even if 1006 has gone out since.
    put_word32(*work, WORD_TIME, ans->job_tag);
    return 0;
}

void stratum_prepare_upstream_work_vbk(job_work *work, pool *p, char *buffer)
{
    // The atomic increment gives each submission its own id, even with several submitting threads.
    const int request_id = p->submit_id.fetch_add(1);
    std::string line =
        format_text(VBK_SUBMIT_TEMPLATE, request_id, static_cast<int32_t>(vbk_job_word_id(*work)),
                    static_cast<long>(vbk_job_word_time(*work)), static_cast<uint32_t>(work->nonce),
                    static_cast<long long>(vbk_job_word_extra_nonce(*work)));
    copy_submit_line(line, buffer);
}
