// Tests that each algorithm selects its own frontend runtime.
#include "pool_fixture.h"

namespace {

using namespace test_pool;
// Switches the frontend by algorithm number and checks that the returned record, the shared
// current instance and the hashrate unit agree.
class FrontendTest : public PoolTest {};

TEST_F(FrontendTest, EachAlgorithmSelectsItsRecord)
{
    const struct {
        int type;
        const char *unit;
    } table[] = {{ALGO_BEAM, "Sol"}, {ALGO_GRIN29, "H"}, {ALGO_VBK, "H"}, {ALGO_AE, "H"}};
    for (const auto &e : table) {
        frontend_runtime *fe = set_frontend_runtime_type(e.type);
        ASSERT_NE(fe, nullptr) << e.type;
        EXPECT_EQ(frontend_runtime_instance(), fe);
        EXPECT_EQ(fe->runtime_type, e.type);
        EXPECT_STREQ(fe->hashrate_unit, e.unit);
    }
    // The loop's last entry leaves the ALGO_AE record current; both refused numbers return null
    // and must not replace it.
    frontend_runtime *ae = frontend_runtime_instance();
    EXPECT_EQ(set_frontend_runtime_type(4), nullptr);
    EXPECT_EQ(set_frontend_runtime_type(-1), nullptr);
    EXPECT_EQ(frontend_runtime_instance(), ae) << "an unknown type changes nothing";
}

} // namespace
