#include "hal/hal_print.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace
{

// One stdio call per line keeps concurrent lines from interleaving; the
// flush lets a supervisor see each line as it happens.
void emit(const char *func, int position, const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(message.data(), message.size() + 1, fmt, again);
    va_end(again);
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
