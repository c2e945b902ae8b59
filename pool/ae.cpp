// The ae pool dialect: subscribe, authorise, extranonce, "mining.notify" jobs,
// "mining.set_difficulty" and "mining.submit" of the result words.
#include "pool/ae.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <strings.h>
#include <vector>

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

namespace {

// Speaks line-based JSON with the pool, turns its pushes into jobs for the backend and turns the
// backend's answers into share lines. Login subscribes first, which stores the session and
// extranonce-1, and then authorises. Difficulty and extranonce pushes are merely stored; the next
// notify joins them with its own fields into job_template, under job_lock. Later answers are
// compared with that template, so one for a replaced job is dropped as stale. An accepted answer
// is packed into the work's solution bytes, and the submit line is written from those.
constexpr size_t AE_HEADER_BYTES = 80;
constexpr size_t PREVHASH_DIGITS = 64;
constexpr size_t NBITS_DIGITS = 8;
constexpr size_t XNONCE1_AT = 36;
constexpr size_t RESULT_WORDS = 42;
constexpr size_t RESULT_BYTES = RESULT_WORDS * 4; // 168
constexpr size_t NONCE_BYTES = 4;
constexpr int XNONCE2_MIN = 2;
constexpr int XNONCE2_MAX = 16;
constexpr int SUBSCRIBE_WAIT_S = 30;
constexpr int EXTRANONCE_WAIT_S = 3;
// The login requests use the fixed ids 1 to 3, so share ids start above them and a reply can be
// told apart by its id alone.
constexpr int FIRST_SUBMIT_ID = 5;
constexpr int FIRST_SHARE_REPLY_ID = 4;
constexpr size_t HOST_MAX = 253;

constexpr const char *SUBSCRIBE_RESUME =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"%s\", \"%s\"]}";
constexpr const char *SUBSCRIBE_NEW =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"%s\"]}";
constexpr const char *SUBSCRIBE_EMPTY =
    "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": []}";
constexpr const char *AUTHORIZE_TEMPLATE =
    "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [\"%s\", \"%s\"]}";
constexpr const char *EXTRANONCE_SUBSCRIBE =
    "{\"id\": 3, \"method\": \"mining.extranonce.subscribe\", \"params\": []}";
constexpr const char *PONG_TEMPLATE = "{\"id\":%d,\"result\":\"pong\",\"error\":null}";

// The text sent and the text logged are separate arguments so that a caller can log a masked copy.
// sock_lock is held for the whole send, which keeps this line from mixing with one from another
// thread that takes the same lock.
bool send_request(pool *p, const std::string &request, const std::string &dump)
{
    if (opt_protocol)
        applog(LOG_LEVEL_NOTICE, "> %s", dump.c_str());
    std::lock_guard<std::mutex> lock(p->sock_lock);
    return send_line(p->sock, request.c_str());
}

// A reply object sent in the writer's compact form.
bool send_object(pool *p, json_t *object)
{
    char *text = json_dumps(object, JSON_COMPACT);
    if (!text)
        return false;
    bool sent = stratum_send_line(p, text);
    // json_dumps returns a malloc'd string that the caller owns, so it is released with free
    // whether or not the send worked.
    free(text);
    return sent;
}

// A message without an id, or with a null one, is a JSON-RPC notification and expects no reply.
bool has_id(json_t *id) { return id && !json_is_null(id); }

json_ref reply_to(json_t *id)
{
    json_ref reply(json_object());
    // The id is borrowed from the incoming message. json_object_set takes a reference of its own,
    // where json_object_set_new would steal one and release the id twice.
    json_object_set(reply.get(), "id", id);
    return reply;
}

// A host a reconnect may name: a DNS name or a dotted address, nothing that
// could change how the new URL is read.
bool plain_host(const char *host)
{
    size_t len = strlen(host);
    // all_of is true for an empty range, so the empty host needs its own test. 253 is the longest
    // DNS name in text form.
    if (len == 0 || len > HOST_MAX)
        return false;
    return std::all_of(host, host + len, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == '_';
    });
}

// The port of a reconnect request: an integer or a decimal text, 1..65535.
std::optional<int> reconnect_port(json_t *value)
{
    long long port = 0;
    if (json_is_integer(value)) {
        port = json_integer_value(value);
    } else if (json_is_string(value)) {
        const char *text = json_string_value(value);
        // strtoll would skip leading blanks and accept a sign, so the first character must be a
        // digit. This also refuses the empty text, whose first character is the terminator. "3333"
        // passes, while " 3333" and "+3333" do not.
        if (*text < '0' || *text > '9')
            return std::nullopt;
        char *end = nullptr;
        errno = 0;
        port = strtoll(text, &end, 10);
        // A number too large for long long sets errno, and trailing text such as the "x" of
        // "3333x" leaves end short of the terminator.
        if (errno != 0 || *end != '\0')
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (port < 1 || port > 65535)
        return std::nullopt;
    return static_cast<int>(port);
}

// Builds the job the chips work on from the stored notify, the
// extranonce-1 and the job difficulty. Called with job_lock held.
void compose_job_template(pool *p)
{
    job_work &t = p->job_template;
    // Clearing first leaves zeros behind an extranonce-1 that is shorter than the one in the job
    // before.
    t.data.fill(0);
    std::copy(p->swork.prevhash.begin(), p->swork.prevhash.end(), t.data.begin());
    std::copy(p->swork.nbits.begin(), p->swork.nbits.end(), t.data.begin() + 32);
    const size_t n = std::min(p->xnonce1.size(), AE_XNONCE1_MAX);
    // Extranonce-1 starts after the 32-byte hash and the 4 bytes of nbits. With the full 44 bytes
    // it ends at 36 + 44 = 80, the end of the header; the min above keeps the copy inside that.
    std::copy_n(p->xnonce1.begin(), n, t.data.begin() + XNONCE1_AT);
    ae_fill_target(t.target.data(), p->swork.diff);
    t.difficulty = p->swork.diff;
    p->share_difficulty = p->swork.diff;
    t.job_id = p->swork.job_id;
    const auto value = static_cast<uint32_t>(p->protocol_value);
    // The job value travels in the first algo word in native byte order; ae_job_value reads it
    // back with the same memcpy.
    memcpy(t.algo_words.data(), &value, sizeof value);
    t.pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
}

// Both parameters are checked before the URL is built. The result tells whether the request was
// understood, so one that is ignored because opt_redirect is off still returns true.
bool method_reconnect(pool *p, json_t *params)
{
    json_t *host = json_array_get(params, 0);
    std::optional<int> port =
        json_array_size(params) >= 2 ? reconnect_port(json_array_get(params, 1)) : std::nullopt;
    if (!json_is_string(host) || !plain_host(json_string_value(host)) || !port) {
        applog(LOG_LEVEL_ERR, "Stratum reconnect: invalid parameters");
        return false;
    }
    std::string url = format_text("stratum+tcp://%s:%d", json_string_value(host), *port);
    if (!opt_redirect) {
        applog(LOG_LEVEL_INFO, "Ignoring request to reconnect to %s", url.c_str());
        return true;
    }
    applog(LOG_LEVEL_NOTICE, "Server requested reconnection to %s", url.c_str());
    // The URL is replaced before the disconnect, so that it is already in place when the
    // connection drops.
    p->stratum_url = url;
    stratum_disconnect(p);
    return true;
}

bool method_set_difficulty(pool *p, json_t *params)
{
    json_t *value = json_array_get(params, 0);
    // Zero or a negative difficulty would make a target that takes every
    // hash or none: refused, as a value that is no number is.
    if (!json_is_number(value) || !(json_number_value(value) > 0)) {
        applog(LOG_LEVEL_ERR, "mining.set_difficulty refused: %s", "not a positive number");
        return false;
    }
    std::lock_guard<std::mutex> lock(p->job_lock);
    // The running job keeps its target. The value waits in next_diff until a notify copies it into
    // the new job.
    p->next_diff = json_number_value(value);
    return true;
}

bool method_show_message(pool *p, json_t *params, json_t *id)
{
    json_t *text = json_array_get(params, 0);
    if (json_is_string(text) && opt_log_level >= LOG_LEVEL_NOTICE)
        applog(LOG_LEVEL_NOTICE, "MESSAGE FROM SERVER: %s", json_string_value(text));
    if (!has_id(id))
        return true;
    json_ref reply = reply_to(id);
    json_object_set_new(reply.get(), "error", json_null());
    json_object_set_new(reply.get(), "result", json_true());
    return send_object(p, reply.get());
}

// Takes over the caller's reference to result, so callers can pass a freshly made string. The
// reference is dropped on each way out, including the one without an id.
bool method_client_reply(pool *p, json_t *id, json_t *result)
{
    json_ref owned(result);
    if (!has_id(id))
        return true;
    json_ref reply = reply_to(id);
    json_object_set_new(reply.get(), "error", json_null());
    // The plain set adds a reference for the reply; the one held by owned is released separately.
    json_object_set(reply.get(), "result", result);
    return send_object(p, reply.get());
}

bool method_get_stats(pool *p, json_t *id)
{
    if (!has_id(id))
        return true;
    json_ref reply = reply_to(id);
    if (p->stats_enabled)
        json_object_set_new(reply.get(), "error", json_null());
    else
        json_object_set_new(reply.get(), "error",
                            json_pack("{s:i,s:s}", "code", 1, "message", "disabled"));
    return send_object(p, reply.get());
}

// Without an id there is nothing to answer, and false tells the caller that the line was not
// handled. With an id the return value is whether the error reply was sent.
bool method_unknown(pool *p, const char *name, json_t *id)
{
    if (opt_debug)
        applog(LOG_LEVEL_WARNING, "unknown stratum method %s!", name);
    if (!has_id(id))
        return false;
    json_ref reply = reply_to(id);
    json_object_set_new(reply.get(), "result", json_false());
    json_object_set_new(reply.get(), "error",
                        json_pack("{s:i,s:s}", "code", 38, "message", "unknown method"));
    return send_object(p, reply.get());
}

} // namespace

// ---- Targets and job values -------------------------------------------------------------

int ae_target_bits(double d)
{
    // Written as a negated comparison so that a NaN also gives 0 bits.
    if (!(d > 1))
        return 0;
    int p = 0;
    // Counts up through the powers of two, which are exact in a double, so no logarithm can round
    // across a boundary. For d = 1000 the loop stops at 10, since 512 < 1000 and 1024 is not; d =
    // 1024 also gives 10 and d = 1025 gives 11. The cap of 64 ends the loop for huge or infinite
    // values.
    while (p < 64 && std::ldexp(1.0, p) < d)
        p++;
    return p;
}

void ae_fill_target(uint8_t *target, double d)
{
    const int bits = ae_target_bits(d);
    // Shifting a 64-bit value by 64 is undefined in C++, so that case is written out as 0. With 10
    // bits head is 0x003FFFFFFFFFFFFF.
    const uint64_t head = bits >= 64 ? 0 : ~uint64_t{0} >> bits;
    // Stored most significant byte first, so the zero bits come at the front: 10 bits give 00 3F
    // FF and so on, and 0 bits give FF throughout.
    for (int i = 0; i < 8; i++)
        target[i] = static_cast<uint8_t>(head >> (56 - 8 * i));
    memset(target + 8, 0xFF, 24);
}

bool ae_job_id_is_value(const std::string &job_id, uint32_t value)
{
    // Twenty characters are enough for a minus sign and the 19 digits of the largest long long.
    if (job_id.empty() || job_id.size() > 20)
        return false;
    const char *text = job_id.c_str();
    // Refuses the leading blanks and the plus sign that strtoll would accept. A lone "-" passes
    // here but fails below, because nothing is converted and end stays at the start.
    if (!(*text == '-' || (*text >= '0' && *text <= '9')))
        return false;
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    // The comparison is modulo 2^32, so a negative id matches its unsigned form: "-1" equals the
    // value 4294967295, and "4294967297" equals 1.
    return static_cast<uint32_t>(n) == value;
}

uint32_t ae_job_value(const job_work &work)
{
    uint32_t v;
    memcpy(&v, work.algo_words.data(), sizeof v);
    return v;
}

// ---- Login ------------------------------------------------------------------------------

bool stratum_login_ae(pool *p)
{
    // The order matters: subscribing sets the extranonce, the share ids and the starting
    // difficulty, and authorising may already handle a notify that needs them.
    return stratum_subscribe_ae(p) && stratum_authorize_ae(p);
}

bool stratum_subscribe_ae(pool *p)
{
    // The first attempt names the miner and, if one is stored, the session to resume. If the pool
    // answers with an error or with text that is no JSON, the second attempt sends empty params. A
    // failed send, a timeout or a lost connection ends the login at once, since another request on
    // the same socket would not help.
    for (int attempt = 1; attempt <= 2; attempt++) {
        std::string request;
        if (attempt == 2) {
            request = SUBSCRIBE_EMPTY;
        } else {
            std::string session;
            {
                std::lock_guard<std::mutex> lock(p->job_lock);
                // Copied under the lock, so that the formatting and the network wait below run
                // without holding it.
                session = p->session_id;
            }
            request = session.empty()
                          ? format_text(SUBSCRIBE_NEW, MINER_AGENT)
                          : format_text(SUBSCRIBE_RESUME, MINER_AGENT,
                                        json_escape_text(session).c_str());
        }
        if (!send_request(p, request, request)) {
            applog(LOG_LEVEL_ERR, "stratum_subscribe send failed");
            return false;
        }
        if (!stratum_socket_full(p, SUBSCRIBE_WAIT_S)) {
            applog(LOG_LEVEL_ERR, "stratum_subscribe timed out");
            return false;
        }
        std::optional<std::string> line = stratum_recv_line(p);
        if (!line)
            return false;
        json_error_t error;
        json_ref reply = json_parse_line(line->c_str(), error);
        if (!reply) {
            applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
            continue;
        }
        json_t *result = json_object_get(reply.get(), "result");
        json_t *err = json_object_get(reply.get(), "error");
        if (!result || json_is_null(result) || (err && !json_is_null(err))) {
            // A refusal of the first attempt is expected from some pools and is followed by a
            // retry, so it is logged in debug mode alone; the second one is final.
            if (attempt == 2 || opt_debug) {
                char *text = err && !json_is_null(err) ? json_dumps(err, JSON_INDENT(3)) : nullptr;
                applog(LOG_LEVEL_ERR, "JSON-RPC call failed: %s", text ? text : "(unknown reason)");
                free(text);
            }
            continue;
        }
        const char *session = nullptr;
        // A result such as [["mining.notify","ab12"],"f0001122",4] gives the session "ab12", the
        // extranonce-1 bytes F0 00 11 22 and the size 4. A missing session is no error; it clears
        // the stored one.
        json_t *first = json_array_get(result, 0);
        if (json_is_array(first) && json_array_size(first) > 1 &&
            json_is_string(json_array_get(first, 1)))
            session = json_string_value(json_array_get(first, 1));
        if (session && opt_debug)
            applog(LOG_LEVEL_DEBUG, "Stratum session id: %s", session);
        {
            std::lock_guard<std::mutex> lock(p->job_lock);
            p->session_id = session ? session : "";
            p->submit_id = FIRST_SUBMIT_ID;
            // Difficulty 1 gives zero target bits and holds until the pool sends its own. It is
            // reset here so that a value from an earlier connection does not carry over.
            p->next_diff = 1.0;
        }
        return stratum_parse_extranonce_ae(p, result, 1);
    }
    return false;
}

// Reads extranonce-1 at index and its companion size right after it: index 1 for a subscribe
// result, where the session comes first, and 0 for a pushed update. Everything is checked before
// the lock is taken, so a refused message leaves the old pair in place. The new bytes reach the
// job header with the next notify.
bool stratum_parse_extranonce_ae(pool *p, json_t *array, size_t index)
{
    json_t *xnonce1 = json_array_get(array, index);
    if (!json_is_string(xnonce1)) {
        applog(LOG_LEVEL_ERR, "Failed to get extranonce1");
        return false;
    }
    json_t *size_value = json_array_get(array, index + 1);
    // A missing size or one that is no integer becomes 0 and is reported as absent, apart from a
    // number outside 2 to 16.
    const json_int_t size = json_is_integer(size_value) ? json_integer_value(size_value) : 0;
    if (size == 0) {
        applog(LOG_LEVEL_ERR, "Failed to get extranonce2_size");
        return false;
    }
    if (size < XNONCE2_MIN || size > XNONCE2_MAX) {
        applog(LOG_LEVEL_INFO, "Failed to get valid n2size in parse_extranonce");
        return false;
    }
    const char *hex = json_string_value(xnonce1);
    const size_t digits = json_string_length(xnonce1);
    // The job header keeps extranonce-1 whole; one that does not fit (or is
    // no hex) could only make shares the pool refuses.
    if (digits / 2 > AE_XNONCE1_MAX) {
        applog(LOG_LEVEL_ERR, "Extranonce1 of %zu bytes is longer than the %zu the job header holds",
               digits / 2, AE_XNONCE1_MAX);
        return false;
    }
    std::vector<uint8_t> bytes(digits / 2);
    // json_string_length counts an embedded NUL while strlen stops at it, so a difference means
    // the text is not plain hex. The parity test is still needed after the length test: 89 digits
    // halve to 44 and pass that one.
    if (digits % 2 != 0 || strlen(hex) != digits || !hex2bin(bytes.data(), hex, bytes.size())) {
        applog(LOG_LEVEL_ERR, "Failed to get extranonce1");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(p->job_lock);
        // Both values change under one lock, so a reader holding it does not see a new
        // extranonce-1 with an old size.
        p->xnonce1 = std::move(bytes);
        p->xnonce2_size = static_cast<size_t>(size);
    }
    if (index == 0 && opt_debug)
        applog(LOG_LEVEL_DEBUG, "Stratum set nonce %s with extranonce2 size=%d", hex,
               static_cast<int>(size));
    return true;
}

bool stratum_authorize_ae(pool *p)
{
    const std::string user = json_escape_text(p->rpc_user.value_or(""));
    const std::string pass = json_escape_text(p->rpc_pass.value_or(""));
    // The dump shows the request as sent, except for the password.
    if (!send_request(p, format_text(AUTHORIZE_TEMPLATE, user.c_str(), pass.c_str()),
                      format_text(AUTHORIZE_TEMPLATE, user.c_str(), MASKED_SECRET)))
        return false;

    std::optional<std::string> line;
    // A pool may push a difficulty or a job before it answers. Lines the handler accepts are
    // consumed here, and the first one it does not accept is taken as the reply.
    for (;;) {
        line = stratum_recv_line(p);
        if (!line)
            return false;
        if (!stratum_handle_method_ae(p, line->c_str()))
            break;
    }
    json_error_t error;
    json_ref reply = json_parse_line(line->c_str(), error);
    if (!reply) {
        applog(LOG_LEVEL_ERR, "JSON decode failed(%d): %s", error.line, error.text);
        return false;
    }
    json_t *id = json_object_get(reply.get(), "id");
    json_t *result = json_object_get(reply.get(), "result");
    json_t *err = json_object_get(reply.get(), "error");
    if (json_is_integer(id) && json_integer_value(id) == 2 &&
        (!result || json_is_false(result) || (err && !json_is_null(err)))) {
        applog(LOG_LEVEL_ERR, "Stratum authentication failed");
        return false;
    }

    // This step is optional: a failed send, a timeout or an unreadable answer leaves the login
    // successful.
    if (opt_extranonce && send_request(p, EXTRANONCE_SUBSCRIBE, EXTRANONCE_SUBSCRIBE)) {
        if (!stratum_socket_full(p, EXTRANONCE_WAIT_S)) {
            if (opt_debug)
                applog(LOG_LEVEL_DEBUG, "stratum extranonce subscribe timed out");
        } else if (std::optional<std::string> answer = stratum_recv_line(p)) {
            json_ref value = json_parse_line(answer->c_str(), error);
            if (!value) {
                applog(LOG_LEVEL_WARNING, "JSON decode failed(%d): %s", error.line, error.text);
            } else {
                json_t *answer_id = json_object_get(value.get(), "id");
                // The next line may be a push instead of the answer to request 3, so a line with
                // another id goes to the method handler before it is reported.
                if (!(json_is_integer(answer_id) && json_integer_value(answer_id) == 3) &&
                    !stratum_handle_method_ae(p, answer->c_str()))
                    applog(LOG_LEVEL_WARNING, "Stratum answer id is not correct!");
            }
        }
    }
    return true;
}

// ---- Pool messages --------------------------------------------------------------------------

bool stratum_notify_ae(pool *p, json_t *params)
{
    // The params are the job id, the hash, the job value, nbits and the clean flag. json_array_get
    // returns null for a missing element, and the type tests treat that as a wrong type.
    json_t *job_id = json_array_get(params, 0);
    json_t *prevhash = json_array_get(params, 1);
    json_t *value = json_array_get(params, 2);
    json_t *nbits = json_array_get(params, 3);
    std::array<uint8_t, 32> hash{};
    std::array<uint8_t, 4> bits{};
    // Decoding goes into local arrays, so a bad notify leaves the stored job and the template as
    // they were. The strlen test refuses an id with an embedded NUL, which would be cut short when
    // copied as a C string.
    if (!json_is_string(job_id) || json_string_length(job_id) == 0 ||
        strlen(json_string_value(job_id)) != json_string_length(job_id) ||
        !json_is_string(prevhash) || json_string_length(prevhash) != PREVHASH_DIGITS ||
        !json_is_string(nbits) || json_string_length(nbits) != NBITS_DIGITS ||
        !hex2bin(hash.data(), json_string_value(prevhash), hash.size()) ||
        !hex2bin(bits.data(), json_string_value(nbits), bits.size())) {
        applog(LOG_LEVEL_ERR, "Stratum notify: invalid parameters");
        return false;
    }
    const auto job_value =
        json_is_integer(value) ? static_cast<uint32_t>(json_integer_value(value)) : 0u;
    const std::string id = json_string_value(job_id);
    {
        std::lock_guard<std::mutex> lock(p->job_lock);
        p->swork.job_id = id;
        p->swork.prevhash = hash;
        p->protocol_value = static_cast<int>(job_value);
        p->swork.nbits = bits;
        p->swork.clean = json_is_true(json_array_get(params, 4));
        // Here a difficulty received earlier takes effect, together with the new job and under the
        // same lock.
        p->swork.diff = p->next_diff;
        compose_job_template(p);
    }
    // Answers carry the 32-bit job value and are matched against the number in the id text, so the
    // two must agree for a share to be accepted. The job is kept either way.
    if (!ae_job_id_is_value(id, job_value))
        applog(LOG_LEVEL_WARNING,
               "ae job id \"%s\" is not the decimal form of its job value %u: the chips' answers "
               "to it will all be stale",
               id.c_str(), job_value);
    return true;
}

// Returns false for a line without a method name, which callers use to recognise replies. For
// requests that need an answer, the result also depends on whether the answer was sent.
bool stratum_handle_method_ae(pool *p, const char *line)
{
    const char *name = nullptr;
    json_ref message = parse_method_line(line, &name);
    if (!name)
        return false;
    json_t *params = json_object_get(message.get(), "params");
    if (!params)
        params = json_object_get(message.get(), "result");
    json_t *id = json_object_get(message.get(), "id");

    if (strcasecmp(name, "mining.notify") == 0) {
        bool stored = stratum_notify_ae(p, params);
        // The flag is raised after stratum_notify_ae has released job_lock, when the template is
        // complete.
        if (stored)
            pool_tset(p, POOL_FLAG_NEW_JOB);
        else
            pool_tclear(p, POOL_FLAG_NEW_JOB);
        return stored;
    }
    if (strcasecmp(name, "mining.ping") == 0) {
        if (opt_debug)
            applog(LOG_LEVEL_DEBUG, "Pool ping");
        if (!has_id(id))
            return false;
        const int n = json_is_integer(id) ? static_cast<int>(json_integer_value(id)) : 0;
        return stratum_send_line(p, format_text(PONG_TEMPLATE, n).c_str());
    }
    if (strcasecmp(name, "mining.set_difficulty") == 0)
        return method_set_difficulty(p, params);
    if (strcasecmp(name, "mining.set_extranonce") == 0)
        return stratum_parse_extranonce_ae(p, params, 0);
    if (strcasecmp(name, "client.reconnect") == 0)
        return method_reconnect(p, params);
    if (strcasecmp(name, "client.get_algo") == 0) {
        if (!opt_quiet)
            applog(LOG_LEVEL_NOTICE, "Pool asked your algo parameter");
        return method_client_reply(p, id, json_string(algo_names[ALGO_AE]));
    }
    if (strcasecmp(name, "client.get_version") == 0)
        return method_client_reply(p, id, json_string(MINER_AGENT));
    if (strcasecmp(name, "client.get_stats") == 0)
        return method_get_stats(p, id);
    if (strcasecmp(name, "client.show_message") == 0)
        return method_show_message(p, params, id);
    return method_unknown(p, name, id);
}

int stratum_handle_response_ae(const char *line, pool *p)
{
    json_ref reply = parse_response_line(line);
    if (!reply)
        return false;
    json_t *id = json_object_get(reply.get(), "id");
    json_t *result = json_object_get(reply.get(), "result");
    // A JSON null result is still a value and passes this test, so a rejection sent as "result":
    // null is counted; a reply without the key is not.
    if (!json_is_integer(id) || json_integer_value(id) < FIRST_SHARE_REPLY_ID || !result)
        return false;
    json_t *err = json_object_get(reply.get(), "error");
    // Errors come as an array with the text second: [21,"Job not found",null] gives "Job not
    // found". json_array_size is 0 for a missing or non-array error, which leaves the reason null.
    json_t *why = json_array_size(err) > 1 ? json_array_get(err, 1) : nullptr;
    const char *reason = json_is_string(why) ? json_string_value(why) : nullptr;
    share_result(json_is_true(result), nullptr, reason, p);
    return true;
}

// ---- Work for the chips ---------------------------------------------------------------------

int check_job_ae(job_work *work, pool *p) { return check_job_by_id(work, p); }

void pre_push_work_ae(job_work *work, pool *p, bool)
{
    work->pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
}

int push_work_ae(backend_runtime *rt, job_work *work)
{
    work_ae w{};
    w.pool_id = work->pool_id;
    // Widening from unsigned zero-extends, so a job value of 0xFFFFFFFF goes out as 4294967295 and
    // not as -1.
    w.job_id = static_cast<int64_t>(ae_job_value(*work));
    std::copy(work->data.begin(), work->data.begin() + AE_HEADER_BYTES, w.header.begin());
    // Derived from the target bytes of this work, so the count follows the target the job was
    // given.
    w.target_bits = static_cast<uint32_t>(bit_difficulty(work->target.data()));
    return rt->push_work ? rt->push_work(rt, &w) : 0;
}

// Returns 1 for a stale answer, with work left unchanged, and 0 once the answer has been copied
// into work.
int nonce_pop_handler_ae(pool *p, job_work *work, const void *answer)
{
    const auto *ans = static_cast<const ans_ae *>(answer);
    const std::string &current = p->job_template.job_id;
    // The chips return the job value zero-extended; the id text reads as a
    // signed number. Both are compared as the 32 bits they carry.
    if (current.empty() ||
        static_cast<uint32_t>(job_id_number(current)) != static_cast<uint32_t>(ans->job_id)) {
        applog(LOG_LEVEL_DEBUG, "ae answer for job %lld is stale", static_cast<long long>(ans->job_id));
        return 1;
    }
    // The layout is the nonce in bytes 0 to 3, little-endian, and the 168 result bytes from 4 to
    // 171. The submit writer relies on the same offsets.
    work->solution.assign(NONCE_BYTES + RESULT_BYTES, 0);
    store_le32(work->solution.data(), ans->nonce);
    std::copy(ans->result_data.begin(), ans->result_data.end(),
              work->solution.begin() + NONCE_BYTES);
    // Counts the result bytes alone; the vector itself is 4 bytes longer because of the nonce in
    // front.
    work->solution_len = RESULT_BYTES;
    work->nonce = ans->nonce;
    return 0;
}

void stratum_prepare_upstream_work_ae(job_work *work, pool *p, char *buffer)
{
    // fetch_add returns the value before the increase, so the first share after a subscribe has id
    // 5, and concurrent callers get different ids.
    const int id = p->submit_id.fetch_add(1);
    const std::string user = json_escape_text(p->rpc_user.value_or(""));
    const std::string job_id = json_escape_text(work->job_id);
    std::string line =
        format_text("{\"method\":\"mining.submit\",\"id\":%d,\"params\":[\"%s\",\"%s\",\"%08x\",[",
                    id, user.c_str(), job_id.c_str(), static_cast<uint32_t>(work->nonce));
    // Word i starts at byte 4 + 4i, so the last one, i = 41, covers bytes 168 to 171. Words go out
    // as signed decimals: the bytes FF FF FF FF become -1. A word the solution is too short for is
    // sent as 0, which keeps the count at 42.
    for (size_t i = 0; i < RESULT_WORDS; i++) {
        int32_t word = 0;
        const size_t at = NONCE_BYTES + 4 * i;
        if (at + 4 <= work->solution.size())
            word = static_cast<int32_t>(load_le32(work->solution.data() + at));
        line += format_text(i + 1 < RESULT_WORDS ? "%d," : "%d", word);
    }
    // The first bracket closes the result words and the second closes params.
    line += "]]}\r\n";
    copy_submit_line(line, buffer);
}
