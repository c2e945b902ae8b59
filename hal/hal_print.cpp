// The HAL's diagnostic lines on standard output, most with the function name
// and a position number in front of the message.
#include "hal/hal_print.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common/general/format_text.h"

namespace
{

// One stdio call per line keeps concurrent lines from interleaving; the
// flush lets a supervisor see each line as it happens.
void emit(const char *func, int position, const char *fmt, va_list ap)
{
    const std::string message = vformat_text(fmt, ap);
    if (func)
        fprintf(stdout, "%s:%d%s", func, position, message.c_str());
    else
        fputs(message.c_str(), stdout);
    fflush(stdout);
}

} // namespace

void hal_print_at(const char *func, int position, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(func, position, fmt, ap);
    va_end(ap);
}

void hal_print(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(nullptr, 0, fmt, ap);
    va_end(ap);
}
