// The test setting of the stuck-erase limit: taken when it is a whole
// number of seconds from 1 to the default, ignored (the default stays)
// otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "upgrade/timings.h"

TEST(UpgradeTimings, EraseLimitSetting)
{
    struct row {
        const char *text; // null: unset
        int seconds;
    };
    const row rows[] = {
        {nullptr, 100}, {"", 100},   {"3", 3},     {"1", 1},    {"100", 100},
        {"0", 100},     {"-5", 100}, {"101", 100}, {"3x", 100}, {"abc", 100},
    };
    for (const row &r : rows) {
        // Back to the default first: an ignored value keeps what was there.
        setenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS", "100", 1);
        upgrade_timings_init();
        if (r.text)
            setenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS", r.text, 1);
        else
            unsetenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS");
        upgrade_timings_init();
        EXPECT_EQ(upgrade_erase_limit_seconds(), r.seconds) << (r.text ? r.text : "(unset)");
    }
    unsetenv("TALVERN_UPGRADE_ERASE_LIMIT_SECONDS");
}
