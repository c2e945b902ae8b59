// Logging: one line per message, to the console (timestamp, delta since the
// previous line, optional colour) or to the system log under LOCAL0.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>

// Syslog priorities used as levels; 16 is a highlighted console line.
inline constexpr int LOG_LEVEL_ERR = 3;
inline constexpr int LOG_LEVEL_WARNING = 4;
inline constexpr int LOG_LEVEL_NOTICE = 5;
inline constexpr int LOG_LEVEL_INFO = 6;
inline constexpr int LOG_LEVEL_DEBUG = 7;
inline constexpr int LOG_LEVEL_HIGHLIGHT = 16;

// A formatted message is cut at this many characters (a 2048-byte buffer).
inline constexpr size_t LOG_MESSAGE_MAX = 2047;

extern std::atomic<int> opt_log_level;
extern std::atomic<bool> use_syslog;
extern std::atomic<bool> use_colors;
extern std::mutex applog_lock;

inline bool log_enabled(int level)
{
    return level <= opt_log_level.load(std::memory_order_relaxed);
}

void _applog(int level, const char *text);
void _simplelog(int level, const char *text);
void emit_log_line(int level, const char *text);
void log_error_text(const char *text);
void log_warning_text(const char *text);
void log_notice_text(const char *text);
void log_debug_text(const char *text);

// The usual call: tests the level first, so a message that would not be
// shown is never formatted, then formats it (cut at 2047 characters) and
// hands it to _applog.
void applog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vapplog(int level, const char *fmt, va_list ap);
// Same for the raw form without timestamp.
void simplelog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Colour prefix for a console line of this level ("" when colours are off
// or the level has none); every coloured line ends with log_colour_suffix.
const char *log_colour_prefix(int level);
const char *log_colour_suffix(int level);

// Clears the remembered time of the previous console line, so the next line
// shows a delta of 0 ms as the first line of a process does.
void log_reset_last_line_time();
