// Small helpers the pool protocols share: owned JSON values, formatted
// text, and the numeric form of a job id.
#pragma once

#include <cstdint>
#include <jansson.h>
#include <memory>
#include <string>

#include "common/general/format_text.h"
#include "common/general/json_ref.h"

struct pool;
struct job_work;

// The agent text the miner gives pools that ask for it.
inline constexpr const char *MINER_AGENT = "Kestrel/1.0.0";

// What the protocol log shows in place of a password or a key.
inline constexpr const char *MASKED_SECRET = "********";

// One received line as JSON (an object or an array at the top); null with
// `error` filled when it does not parse.
json_ref json_parse_line(const char *line, json_error_t &error);

// A line a pool sent unasked, as JSON; logs "JSON decode failed" and gives
// null when it does not parse. With `name` given, *name is the text of its
// "method" member, or null when it has none that is a string.
json_ref parse_method_line(const char *line, const char **name);

// The text as it goes between the quotes of a JSON string: quotes,
// backslashes and control characters escaped. Text that is not valid UTF-8
// is returned unchanged.
std::string json_escape_text(const std::string &text);

// A job id text read as a base-10 number the way the chips carry it: a
// 32-bit value, sign-extended. Empty or non-numeric text gives 0.
int64_t job_id_number(const std::string &job_id);

// A response line as the share readers take it: "handle response" printed
// on standard output (every share-result handler prints it for each line it
// is offered), the line parsed, a decode failure logged; null when it is
// not JSON.
json_ref parse_response_line(const char *line);

// Copies a submission line into the SUBMIT_LINE_MAX-byte buffer of the
// nonce submitter, keeping one spare byte for the transport's line feed: a
// longer line is cut there.
void copy_submit_line(const std::string &line, char *buffer);

// A JSON-RPC share result (grin29 and beam): a reply with an id and a
// "result" or "error" member is one share, accepted when the result is true
// and the error null, the error text as the reason. Replies are not matched
// to submits. True when the line was such a reply.
int handle_share_reply(const char *line, pool *p);

// 0 when the work belongs to the pool's current job (same non-empty job id),
// else 2: what the work generator asks before it pushes.
int check_job_by_id(const job_work *work, const pool *p);
