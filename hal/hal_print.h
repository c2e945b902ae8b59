// Diagnostic lines of the HAL. They go straight to standard output, not
// through the logger, and most carry the function name and a position
// number in front of the message on the same line.
#pragma once

// Prints "%s:%d" with func and position, then the formatted message.
void hal_print_at(const char *func, int position, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Prints the formatted message alone (progress lines of the bounded waits).
void hal_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
