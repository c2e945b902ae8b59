// printf into a std::string of whatever length the text needs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

inline std::string vformat_text(const char *fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(out.data(), out.size() + 1, fmt, again); // the +1 is the string's own NUL
    va_end(again);
    return out;
}

__attribute__((format(printf, 1, 2))) inline std::string format_text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string out = vformat_text(fmt, ap);
    va_end(ap);
    return out;
}
