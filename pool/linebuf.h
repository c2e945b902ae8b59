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
// A line still unterminated at this length is not a pool message: the
// connection is given up rather than the process's memory.
inline constexpr size_t SOCKBUF_LIMIT = 64u << 20;

// Appends `data` (any bytes). When buffered + new length + 1 reaches `size`,
// `size` becomes that sum rounded down to a multiple of SOCKBUF_STEP plus one
// step. Newlines at the front of the buffer are dropped: an empty line is
// never a line.
void sockbuf_append(std::string &buf, size_t &size, std::string_view data);

// True when a whole line is buffered.
bool sockbuf_has_line(const std::string &buf);

// Takes the first line off the front of the buffer, without its newline.
// With `take_all` an unterminated rest counts as the line (the wait for its
// end ran out). Nullopt when there is no line: nothing but newlines, or an
// unterminated rest without `take_all`.
std::optional<std::string> sockbuf_extract_line(std::string &buf, bool take_all);

// sockbuf_append on the pool's own buffer.
void stratum_buffer_append(pool *p, std::string_view text);
