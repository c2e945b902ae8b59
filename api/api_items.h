// Typed item lists: a command handler collects the values it reports as
// (name, type, value) items, and one printer turns the list into one block
// of the reply, as name=value pairs ended by "|" or as one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_reply.h"

// The type of an item decides its printed form.
enum api_data_type {
    API_ESCAPE = 0,
    API_STRING,
    API_CONST,
    API_UINT8,
    API_INT16,
    API_UINT16,
    API_INT,
    API_UINT,
    API_UINT32,
    API_HEX32,
    API_UINT64,
    API_INT64,
    API_DOUBLE,
    API_ELAPSED,
    API_BOOL,
    API_TIMEVAL,
    API_TIME,
    API_MHS,
    API_MHTOTAL,
    API_TEMP,
    API_UTILITY,
    API_FREQ,
    API_VOLTS,
    API_HS,
    API_DIFF,
    API_PERCENT,
    API_AVG,
    API_TYPE_COUNT
};

// One item. The value is always a private copy taken when the item is
// made: texts in `text`, numbers in `raw` with the width their type has.
struct api_item {
    std::string name;
    int type = API_CONST;
    std::string text;
    unsigned char raw[8] = {};
};

// A list keeps insertion order; it is printed and emptied in one go.
using api_list = std::vector<api_item>;

// Adds an item whose value is read from `data` with the width of its type
// (a NUL-terminated text for the three text types). No data gives the
// const text "(null)"; an unknown type is logged and becomes the string
// "Unknown".
void api_add_data_full(api_list &root, const char *name, int type, const void *data);

void api_add_escape(api_list &root, const char *name, std::string_view text);
void api_add_string(api_list &root, const char *name, std::string_view text);
void api_add_const(api_list &root, const char *name, std::string_view text);
void api_add_uint8(api_list &root, const char *name, uint8_t value);
void api_add_int16(api_list &root, const char *name, int16_t value);
void api_add_uint16(api_list &root, const char *name, uint16_t value);
void api_add_int(api_list &root, const char *name, int value);
void api_add_uint(api_list &root, const char *name, unsigned value);
void api_add_uint32(api_list &root, const char *name, uint32_t value);
void api_add_hex32(api_list &root, const char *name, uint32_t value);
void api_add_uint64(api_list &root, const char *name, uint64_t value);
void api_add_int64(api_list &root, const char *name, int64_t value);
void api_add_double(api_list &root, const char *name, double value);
void api_add_elapsed(api_list &root, const char *name, double value);
void api_add_bool(api_list &root, const char *name, bool value);
void api_add_timeval(api_list &root, const char *name, int32_t seconds, int32_t microseconds);
void api_add_time(api_list &root, const char *name, uint32_t value);
void api_add_mhs(api_list &root, const char *name, double value);
void api_add_mhtotal(api_list &root, const char *name, double value);
void api_add_temp(api_list &root, const char *name, float value);
void api_add_utility(api_list &root, const char *name, double value);
void api_add_freq(api_list &root, const char *name, double value);
void api_add_volts(api_list &root, const char *name, float value);
void api_add_hs(api_list &root, const char *name, double value);
void api_add_diff(api_list &root, const char *name, double value);
void api_add_percent(api_list &root, const char *name, double value);
void api_add_avg(api_list &root, const char *name, float value);

// Prints the list as one block onto the reply (with a leading "," when
// `precom` is set) and empties it.
void print_data(reply_buffer &io, api_list &root, bool isjson, bool precom = false);

// The text escaped for the mode: in JSON a backslash before every quote
// and backslash, control characters as \u00XX and bytes that are not UTF-8
// as \ufffd; in plain text a backslash before every ",", "=", "|" and
// backslash.
std::string escape_string(std::string_view text, bool isjson);

// Creates the pool of print buffers ("StrBufs"), once per API thread.
void api_create_strbufs();
