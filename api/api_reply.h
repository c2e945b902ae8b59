// The reply buffer of the API thread and the framing every reply shares:
// the STATUS section, data-section headers, the parts of a joined reply and
// the closing tail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One per API thread. The text always stays a valid C string; `capacity` is
// what is allocated for it, grown by the rule in reply_append.
struct reply_buffer {
    std::string text;
    size_t capacity = 0;
    bool is_socket = true;
    // A handler opened a JSON data section; whoever closes the reply or the
    // joined part appends "]" and clears it.
    bool section_open = false;
    // Where the current command's own reply starts (after a join head), so
    // the tail can tell a command that wrote nothing.
    size_t part_start = 0;
};

inline constexpr size_t REPLY_BUFFER_START = 65536;

// A buffer of the starting size.
reply_buffer reply_new();
// Empties the text and clears the section flag, at the start of a request.
void reply_reset(reply_buffer &io);
// Makes room for `length` more bytes: the used length plus the text plus 12
// (the NUL, a "]" and the closing tail that may still follow). When that
// does not fit, the capacity grows by 128 KiB, or to whole 64 KiB steps
// with two to spare when even that is too small.
void reply_reserve(reply_buffer &io, size_t length);
void reply_append(reply_buffer &io, std::string_view text);

// Opens a data section: ",\"NAME\":[" in JSON (and marks it open), "NAME,"
// in plain text.
void api_open_section(reply_buffer &io, const char *name, bool isjson);

// The STATUS section of one status code.
void api_status(reply_buffer &io, int code, int paramid, const char *param, bool isjson);

// Frames one command of a joined request.
void api_join_head(reply_buffer &io, std::string_view command, bool isjson, bool first);
void api_join_tail(reply_buffer &io, bool isjson);
// Closes the reply before it is sent: an open section gets its "]" and a
// JSON reply its tail. A JSON reply (or joined part) to which nothing was
// written becomes {"id":1}, so that every JSON reply is one object.
void api_close_reply(reply_buffer &io, bool isjson);

// The time the current request was read, reported as When in every STATUS
// section; written by the API thread only.
extern long api_request_time;
// Reported as Description in every STATUS section; no option sets it.
extern std::string opt_api_description;
