#include "sim/sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void sim_log(const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    fprintf(stderr, "talvern-sim: %s\n", text.c_str());
    fflush(stderr);
}
