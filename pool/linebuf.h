// The pool connection's receive buffer: bytes arrive in chunks and leave as
// newline-terminated lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct pool;

// The buffer is created with this size and only grows, in whole steps of it.
inline constexpr size_t SOCKBUF_STEP = 16384;
// At most this much is read from the socket at a time.
inline constexpr size_t RECV_CHUNK_MAX = 16380;
// The longest line taken from a pool. No message of any pool dialect comes
// near it (a job is a few kilobytes at most); a longer line is cut off and
// its connection closed, so a hostile or broken pool cannot make the daemon
// hold (and parse) tens of megabytes on a controller with 512 MB.
inline constexpr size_t SOCKBUF_LIMIT = 1u << 20;
// A buffer grown beyond this by a long line gives its memory back once the
// line has left it; ordinary traffic never grows it this far.
inline constexpr size_t SOCKBUF_KEEP = 4 * SOCKBUF_STEP;

// Appends `data` (any bytes). When buffered + new length + 1 reaches `size`,
// `size` becomes that sum rounded down to a multiple of SOCKBUF_STEP plus one
// step. Newlines at the front of the buffer are dropped: an empty line is
// never a line.
void sockbuf_append(std::string &buf, size_t &size, std::string_view data);

// True when a whole line is buffered.
bool sockbuf_has_line(const std::string &buf);

// Length of the first line in the buffer: up to its newline, or everything
// buffered when no newline came yet.
size_t sockbuf_first_line_length(const std::string &buf);

// Gives back the memory of a buffer that a long line grew beyond
// SOCKBUF_KEEP, keeping what it holds: its size is one step again (or the
// whole steps its contents need). True when memory was given back.
bool sockbuf_release(std::string &buf, size_t &size);

// Takes the first line off the front of the buffer, without its newline.
// With `take_all` an unterminated rest counts as the line (the wait for its
// end ran out). Nullopt when there is no line: nothing but newlines, or an
// unterminated rest without `take_all`.
std::optional<std::string> sockbuf_extract_line(std::string &buf, bool take_all);

// sockbuf_append on the pool's own buffer.
void stratum_buffer_append(pool *p, std::string_view text);
