// The pool connection's receive buffer: any sequence of appended chunks and
// line extractions keeps the growth rule and loses or invents no byte.
//
// Input: a list of operations. Byte b:
//   b % 4 == 0: append the next (b / 4) input bytes as one chunk;
//   b % 4 == 1: append the next input byte repeated (b / 4 + 1) * 64 times;
//   b % 4 == 2: extract a line; b % 4 == 3: extract, taking an unterminated rest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pool/linebuf.h"

namespace {

std::string without_newlines(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\n')
            out.push_back(c);
    return out;
}

// An invariant; a broken one names itself and ends the run as a finding.
void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "broken invariant: %s\n", what);
        abort();
    }
}

} // namespace

// Enough for many growth steps; more would only slow each run down.
constexpr size_t APPEND_BUDGET = 1u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string buf;
    size_t buf_size = SOCKBUF_STEP;
    std::string appended; // everything appended, in order
    std::string taken;    // every extracted line, concatenated

    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        if (op % 4 < 2 && appended.size() > APPEND_BUDGET)
            op |= 2; // out of budget: appends become extractions
        switch (op % 4) {
        case 0: {
            size_t n = std::min<size_t>(op / 4, size - i);
            std::string chunk(reinterpret_cast<const char *>(data + i), n);
            i += n;
            sockbuf_append(buf, buf_size, chunk);
            appended += chunk;
            break;
        }
        case 1: {
            if (i >= size)
                break;
            std::string chunk(static_cast<size_t>(op / 4 + 1) * 64, static_cast<char>(data[i++]));
            size_t before = buf_size;
            size_t needed = buf.size() + chunk.size() + 1;
            sockbuf_append(buf, buf_size, chunk);
            appended += chunk;
            check(needed >= before ? buf_size == needed / SOCKBUF_STEP * SOCKBUF_STEP + SOCKBUF_STEP
                                   : buf_size == before,
                  "growth rule");
            break;
        }
        default: {
            bool take_all = op % 4 == 3;
            bool had_line = sockbuf_has_line(buf);
            bool had_text = buf.find_first_not_of('\n') != std::string::npos;
            std::optional<std::string> line = sockbuf_extract_line(buf, take_all);
            check(line.has_value() == (take_all ? had_text : had_line),
                  "a line exactly when one is buffered");
            if (line) {
                check(!line->empty(), "no empty line");
                check(line->find('\n') == std::string::npos, "no newline inside a line");
                taken += *line;
            } else if (take_all) {
                check(buf.empty(), "taking all leaves nothing");
            }
            break;
        }
        }
        // The size only grows, in whole steps, and always exceeds what is held.
        check(buf_size % SOCKBUF_STEP == 0, "size in whole steps");
        check(buf.size() < buf_size, "size exceeds the buffered bytes");
        check(buf.empty() || buf[0] != '\n', "no newline at the front");
    }
    check(without_newlines(appended) == taken + without_newlines(buf), "no byte lost or invented");
    return 0;
}
