// Small helpers the pool protocols share: owned JSON values, formatted
// text, and the numeric form of a job id.
#pragma once

#include <cstdint>
#include <jansson.h>
#include <memory>
#include <string>

#include "common/general/json_ref.h"

// One received line as JSON (an object or an array at the top); null with
// `error` filled when it does not parse.
json_ref json_parse_line(const char *line, json_error_t &error);

// The text as it goes between the quotes of a JSON string: quotes,
// backslashes and control characters escaped. Text that is not valid UTF-8
// is returned unchanged.
std::string json_escape_text(const std::string &text);

// printf into a std::string.
std::string format_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A job id text read as a base-10 number the way the chips carry it: a
// 32-bit value, sign-extended. Empty or non-numeric text gives 0.
int64_t job_id_number(const std::string &job_id);
