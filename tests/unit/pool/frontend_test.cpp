#include "pool/ae.h"
#include "pool/beam.h"
#include "pool/difficulty.h"
#include "pool/vbk.h"
#include "pool/transport_tls.h"
#include "pool_fixture.h"

namespace {

using namespace test_pool;
class FrontendTest : public PoolTest {};

TEST_F(FrontendTest, EveryAlgorithmHasItsRecord)
{
    struct expected {
        int type;
        const char *unit;
        bool (*connect)(pool *);
        std::optional<std::string> (*recv_line)(pool *);
    };
    const expected table[] = {
        {ALGO_BEAM, "Sol", stratum_connect_beam, stratum_recv_line_ssl},
        {ALGO_GRIN29, "H", stratum_connect, stratum_recv_line},
        {ALGO_VBK, "H", stratum_connect, stratum_recv_line},
        {ALGO_AE, "H", stratum_connect, stratum_recv_line},
    };
    for (const expected &e : table) {
        frontend_runtime *fe = set_frontend_runtime_type(e.type);
        ASSERT_NE(fe, nullptr) << e.type;
        EXPECT_EQ(frontend_runtime_instance(), fe);
        EXPECT_EQ(fe->runtime_type, e.type);
        EXPECT_STREQ(fe->hashrate_unit, e.unit);
        EXPECT_EQ(fe->connect, e.connect);
        EXPECT_EQ(fe->recv_line, e.recv_line);
        EXPECT_EQ(fe->disconnect, stratum_disconnect);
    }
    frontend_runtime *ae = frontend_runtime_instance();
    EXPECT_EQ(set_frontend_runtime_type(4), nullptr);
    EXPECT_EQ(set_frontend_runtime_type(-1), nullptr);
    EXPECT_EQ(frontend_runtime_instance(), ae) << "an unknown type changes nothing";

    frontend_runtime grin29 = frontend_runtime_grin29();
    EXPECT_EQ(grin29.login, stratum_login_grin29);
    EXPECT_EQ(grin29.prepare_upstream_work, stratum_prepare_upstream_work_grin29);
    EXPECT_EQ(grin29.diff_to_target, diff_to_target_grin29);
    EXPECT_EQ(frontend_runtime_vbk().target_to_diff, target_to_diff_vbk);
    EXPECT_EQ(frontend_runtime_beam().login, stratum_login_beam);
    EXPECT_EQ(frontend_runtime_vbk().login, stratum_login_vbk);
    EXPECT_EQ(frontend_runtime_ae().login, stratum_login_ae);
    EXPECT_EQ(frontend_runtime_ae().nonce_pop_handler, nonce_pop_handler_ae);
}

} // namespace
