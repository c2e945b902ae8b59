// The settings that shorten the upgrade tool's limits for tests, and the
// one pause every step of the tool takes.
#include "upgrade/timings.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/log.h"

namespace
{

// Written once by main before any thread starts; read by the chain threads.
std::atomic<int> erase_limit_seconds{upgrade_timing::ERASE_LIMIT_SECONDS};

} // namespace

void upgrade_timings_init()
{
    const char *text = std::getenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS");
    if (!text || !*text)
        return;
    char *end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > upgrade_timing::ERASE_LIMIT_SECONDS) {
        applog(LOG_LEVEL_WARNING,
               "TALVERN_UPGRADE_ERASE_LIMIT_SECONDS=%s ignored (1 to %d): the limit stays %d s",
               text, upgrade_timing::ERASE_LIMIT_SECONDS, upgrade_timing::ERASE_LIMIT_SECONDS);
        return;
    }
    erase_limit_seconds.store(static_cast<int>(seconds), std::memory_order_relaxed);
    if (seconds != upgrade_timing::ERASE_LIMIT_SECONDS)
        applog(LOG_LEVEL_NOTICE, "stuck-erase limit %ld s (TALVERN_UPGRADE_ERASE_LIMIT_SECONDS)",
               seconds);
}

int upgrade_erase_limit_seconds()
{
    return erase_limit_seconds.load(std::memory_order_relaxed);
}

void upgrade_pause(std::chrono::microseconds how_long)
{
    if (how_long.count() > 0)
        std::this_thread::sleep_for(how_long);
}
