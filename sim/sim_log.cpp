// The emulator's log lines, on standard error so that standard output carries
// only the environment lines and "ready".
#include "sim/sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/general/format_text.h"

void sim_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat_text(fmt, ap);
    va_end(ap);
    fprintf(stderr, "talvern-sim: %s\n", text.c_str());
    fflush(stderr);
}
