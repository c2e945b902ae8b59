// Logging: the applog line to the console (timestamp, delta, colour, a copy to
// a redirected standard error) or to the system log, filtered by level.
#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

std::atomic<int> opt_log_level{LOG_LEVEL_NOTICE};
std::atomic<bool> use_syslog{false};
std::atomic<bool> use_colors{true};
std::mutex applog_lock;

namespace {

constexpr const char *COLOUR_RESET = "\x1b[0m";

// Microsecond count of the previous console line, 32-bit and wrapping;
// 0 means no line yet. Threads may race on it: the delta of one line may be
// measured from another thread's line, which is all it promises.
std::atomic<uint32_t> last_line_us{0};

void write_stderr_copy(const char *text)
{
    // When standard error is not a terminal (redirected to a file or a
    // supervisor's pipe) it gets its own copy of every line.
    if (!isatty(STDERR_FILENO)) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
}

} // namespace

const char *log_colour_prefix(int level)
{
    if (!use_colors.load(std::memory_order_relaxed))
        return "";
    switch (level) {
    case 3:
        return "\x1b[31m";
    case 4:
        return "\x1b[33m";
    case 5:
        return "\x1b[01;37m";
    case 7:
        return "\x1b[90m";
    case 16:
        return "\x1b[36m";
    default:
        return "";
    }
}

const char *log_colour_suffix(int /*level*/)
{
    return use_colors.load(std::memory_order_relaxed) ? COLOUR_RESET : "";
}

void log_reset_last_line_time()
{
    last_line_us.store(0, std::memory_order_relaxed);
}

void emit_log_line(int level, const char *text)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);

    uint32_t now = static_cast<uint32_t>(tv.tv_sec) * 1000000u + static_cast<uint32_t>(tv.tv_usec);
    uint32_t prev = last_line_us.exchange(now, std::memory_order_relaxed);
    int32_t delta = prev != 0 ? static_cast<int32_t>(now - prev) / 1000 : 0;

    std::string line(strlen(text) + 66, '\0');
    int n = snprintf(line.data(), line.size(), "[%d-%02d-%02d %02d:%02d:%02d:%02d](%dms)%s %s%s\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, static_cast<int>(tv.tv_usec), delta, log_colour_prefix(level), text,
                     log_colour_suffix(level));
    line.resize(n > 0 ? std::min<size_t>(static_cast<size_t>(n), line.size() - 1) : 0);

    write_stderr_copy(line.c_str());
    std::lock_guard<std::mutex> lock(applog_lock);
    fputs(line.c_str(), stdout);
    fflush(stdout);
}

void _applog(int level, const char *text)
{
    if (use_syslog.load(std::memory_order_relaxed))
        syslog(LOG_LOCAL0 | level, "%s", text);
    else
        emit_log_line(level, text);
}

void _simplelog(int level, const char *text)
{
    if (use_syslog.load(std::memory_order_relaxed)) {
        syslog(LOG_LOCAL0 | level, "%s", text);
        return;
    }
    write_stderr_copy(text);
    std::lock_guard<std::mutex> lock(applog_lock);
    fputs(text, stdout);
    fflush(stdout);
}

void log_error_text(const char *text) { _applog(LOG_LEVEL_ERR, text); }
void log_warning_text(const char *text) { _applog(LOG_LEVEL_WARNING, text); }
void log_notice_text(const char *text) { _applog(LOG_LEVEL_NOTICE, text); }
void log_debug_text(const char *text) { _applog(LOG_LEVEL_DEBUG, text); }

void vapplog(int level, const char *fmt, va_list ap)
{
    if (!log_enabled(level))
        return;
    char buf[LOG_MESSAGE_MAX + 1]; // messages are cut at 2047 characters on purpose
    vsnprintf(buf, sizeof buf, fmt, ap);
    _applog(level, buf);
}

void applog(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vapplog(level, fmt, ap);
    va_end(ap);
}

void simplelog(int level, const char *fmt, ...)
{
    if (!log_enabled(level))
        return;
    char buf[LOG_MESSAGE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    _simplelog(level, buf);
}
