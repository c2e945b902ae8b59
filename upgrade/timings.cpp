// The settings that shorten the upgrade tool's limits for tests, and the
// one pause every step of the tool takes.
#include "upgrade/timings.h"

#include <atomic>
#include <cstdlib>

#include "core/log.h"

namespace
{

// Written once by main before any thread starts; read by the chain threads.
std::atomic<int> erase_limit_seconds{upgrade_timing::ERASE_LIMIT_SECONDS};

} // namespace

void upgrade_timings_init()
{
    // The pause factor is read (and logged) here too, before any thread.
    test_timing_settings();
    const char *text = std::getenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS");
    if (!text || !*text)
        return;
    const auto seconds = parse_whole_up_to(text, upgrade_timing::ERASE_LIMIT_SECONDS);
    if (!seconds) {
        applog(LOG_LEVEL_WARNING,
               "TALVERN_UPGRADE_ERASE_LIMIT_SECONDS=%s ignored (1 to %d): the limit stays %d s",
               text, upgrade_timing::ERASE_LIMIT_SECONDS, upgrade_timing::ERASE_LIMIT_SECONDS);
        return;
    }
    erase_limit_seconds.store(*seconds, std::memory_order_relaxed);
    if (*seconds != upgrade_timing::ERASE_LIMIT_SECONDS)
        applog(LOG_LEVEL_NOTICE, "stuck-erase limit %d s (TALVERN_UPGRADE_ERASE_LIMIT_SECONDS)",
               *seconds);
}

int upgrade_erase_limit_seconds()
{
    return erase_limit_seconds.load(std::memory_order_relaxed);
}

void upgrade_pause(const fixed_pause &pause)
{
    if (pause.length.count() > 0)
        sleep_pause(pause);
}
