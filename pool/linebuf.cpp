// The pool connection's receive buffer: bytes arrive in chunks and leave as
// newline-terminated lines; the memory of a long line is given back.
#include "pool/linebuf.h"

#include "core/pool.h"

namespace {

void drop_leading_newlines(std::string &buf)
{
    size_t first = buf.find_first_not_of('\n');
    if (first == std::string::npos)
        buf.clear();
    else if (first > 0)
        buf.erase(0, first);
}

} // namespace

void sockbuf_append(std::string &buf, size_t &size, std::string_view data)
{
    size_t needed = buf.size() + data.size() + 1;
    if (needed >= size) {
        size = needed / SOCKBUF_STEP * SOCKBUF_STEP + SOCKBUF_STEP;
        buf.reserve(size);
    }
    bool was_empty = buf.empty();
    buf.append(data);
    if (was_empty)
        drop_leading_newlines(buf);
}

bool sockbuf_has_line(const std::string &buf)
{
    // The front is never a newline, so any newline ends a non-empty line.
    size_t first = buf.find_first_not_of('\n');
    return first != std::string::npos && buf.find('\n', first) != std::string::npos;
}

std::optional<std::string> sockbuf_extract_line(std::string &buf, bool take_all)
{
    drop_leading_newlines(buf);
    if (buf.empty())
        return std::nullopt;
    size_t end = buf.find('\n');
    if (end == std::string::npos) {
        if (!take_all)
            return std::nullopt;
        std::string line = std::move(buf);
        buf.clear();
        return line;
    }
    std::string line = buf.substr(0, end);
    buf.erase(0, end + 1);
    drop_leading_newlines(buf);
    return line;
}

size_t sockbuf_first_line_length(const std::string &buf)
{
    size_t end = buf.find('\n');
    return end == std::string::npos ? buf.size() : end;
}

bool sockbuf_release(std::string &buf, size_t &size)
{
    if (buf.capacity() <= SOCKBUF_KEEP && size <= SOCKBUF_KEEP)
        return false;
    size_t keep = buf.size() / SOCKBUF_STEP * SOCKBUF_STEP + SOCKBUF_STEP;
    if (keep >= size && buf.capacity() <= keep)
        return false;
    std::string fresh;
    fresh.reserve(keep);
    fresh.append(buf);
    buf.swap(fresh); // the grown storage leaves with `fresh`
    size = keep;
    return true;
}

void stratum_buffer_append(pool *p, std::string_view text)
{
    sockbuf_append(p->sockbuf, p->sockbuf_size, text);
}
