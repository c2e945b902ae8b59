// What the pool-dialect targets share: the invariant check that ends a run
// as a finding, the quiet start-up, and the walk over the input's lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "pool/frontend.h"

// An invariant; a broken one names itself and ends the run as a finding.
inline void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "broken invariant: %s\n", what);
        abort();
    }
}

// The handlers print on standard output and log below errors; neither helps
// a fuzzer and both slow it down.
inline void fuzz_quiet_start(int algo)
{
    if (!freopen("/dev/null", "w", stdout))
        abort();
    opt_log_level = LOG_LEVEL_ERR - 1;
    set_frontend_runtime_type(algo);
}

// Calls on_line(line) for every non-empty line of the input, in order.
template <typename F> void for_each_line(const uint8_t *data, size_t size, F on_line)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        if (!line.empty())
            on_line(line);
    }
}
