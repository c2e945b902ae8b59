// The mining path's heartbeats: the watchdog's answer follows the stamps of
// the work generator and of every chain, and names what did not run.
#include <gmock/gmock.h>

#include <chrono>
#include <string>

#include "core/liveness.h"

namespace
{

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// One test: the stamps are process-wide and sized once.
TEST(Liveness, RecentOnlyWhenTheGeneratorAndEveryChainRan)
{
    std::string stale;
    EXPECT_FALSE(liveness_recent(1h, &stale));
    EXPECT_THAT(stale, HasSubstr("the work generator never ran"));

    liveness_init(2);
    liveness_init(5); // sized once: a second call changes nothing
    liveness_stamp_generator();
    liveness_stamp_chain(0);
    liveness_stamp_chain(7); // outside the chains: ignored
    liveness_stamp_chain(-1);
    stale.clear();
    EXPECT_FALSE(liveness_recent(1h, &stale));
    EXPECT_EQ(stale, "chain 1's receive loop never ran");

    liveness_stamp_chain(1);
    stale.clear();
    EXPECT_TRUE(liveness_recent(1h, &stale));
    EXPECT_EQ(stale, "");

    // Every stamp is older than a negative age: all three are named, with
    // how long ago they ran.
    stale.clear();
    EXPECT_FALSE(liveness_recent(-1ns, &stale));
    EXPECT_THAT(stale, HasSubstr("the work generator last ran "));
    EXPECT_THAT(stale, HasSubstr("chain 0's receive loop last ran"));
    EXPECT_THAT(stale, HasSubstr("chain 1's receive loop last ran"));
    EXPECT_THAT(stale, Not(HasSubstr("chain 2")));
}

} // namespace
