#include "pool/frontend.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "pool/difficulty.h"
#include "pool/grin29.h"
#include "pool/transport.h"
#include "pool/transport_tls.h"

namespace {

// ---- Dialects still to come --------------------------------------------------
// The beam, vbk and ae records already carry their transport, their target
// rules and their hash-rate unit. Their protocol slots hold these stand-ins
// until the dialects themselves are built: the login refuses (with a
// message naming the algorithm), so a pool of such an algorithm never
// becomes usable and nothing downstream of the login is ever reached; the
// other stand-ins only make that certain.

const char *runtime_name(int type)
{
    return type >= 0 && type < ALGO_COUNT ? algo_names[type] : "unknown";
}

bool pending_login(pool *p)
{
    frontend_runtime *fe = frontend_runtime_instance();
    applog(LOG_LEVEL_ERR, "pool %d: the %s pool dialect is not available in this build", p->pool_no,
           runtime_name(fe ? fe->runtime_type : -1));
    return false;
}

bool pending_handle_method(pool *, const char *) { return false; }
int pending_handle_response(const char *, pool *) { return 0; }
int pending_push_work(backend_runtime *, job_work *) { return 0; }
void pending_prepare_upstream_work(job_work *, pool *, char *buffer) { buffer[0] = '\0'; }
int pending_nonce_pop_handler(pool *, job_work *, const void *) { return 1; } // never submitted
int pending_check_job(job_work *, pool *) { return 0; }
void pending_pre_push_work(job_work *work, pool *p, bool)
{
    work->pool_id = static_cast<uint64_t>(static_cast<int64_t>(p->pool_no));
}

// ---- The templates ---------------------------------------------------------------

constexpr frontend_runtime template_beam = {
    ALGO_BEAM,
    stratum_connect_beam,
    stratum_disconnect,
    pending_login,
    pending_handle_method,
    pending_handle_response,
    stratum_recv_line_ssl,
    stratum_send_line_ssl,
    pending_push_work,
    pending_prepare_upstream_work,
    pending_nonce_pop_handler,
    pending_check_job,
    pending_pre_push_work,
    target_to_diff_beam,
    diff_to_target_beam,
    "Sol",
};

constexpr frontend_runtime template_grin29 = {
    ALGO_GRIN29,
    stratum_connect,
    stratum_disconnect,
    stratum_login_grin29,
    stratum_handle_method_grin29,
    stratum_handle_response_grin29,
    stratum_recv_line,
    stratum_send_line,
    push_work_grin29,
    stratum_prepare_upstream_work_grin29,
    nonce_pop_handler_grin29,
    check_job_grin29,
    pre_push_work_grin29,
    target_to_diff_grin29,
    diff_to_target_grin29,
    "H",
};

constexpr frontend_runtime template_vbk = {
    ALGO_VBK,
    stratum_connect,
    stratum_disconnect,
    pending_login,
    pending_handle_method,
    pending_handle_response,
    stratum_recv_line,
    stratum_send_line,
    pending_push_work,
    pending_prepare_upstream_work,
    pending_nonce_pop_handler,
    pending_check_job,
    pending_pre_push_work,
    target_to_diff_vbk,
    diff_to_target_vbk,
    "H",
};

constexpr frontend_runtime template_ae = {
    ALGO_AE,
    stratum_connect,
    stratum_disconnect,
    pending_login,
    pending_handle_method,
    pending_handle_response,
    stratum_recv_line,
    stratum_send_line,
    pending_push_work,
    pending_prepare_upstream_work,
    pending_nonce_pop_handler,
    pending_check_job,
    pending_pre_push_work,
    target_to_diff_ae,
    diff_to_target_ae,
    "H",
};

std::unique_ptr<frontend_runtime> selected_record;
std::atomic<frontend_runtime *> selected{nullptr};

} // namespace

frontend_runtime frontend_runtime_beam()
{
    return template_beam;
}
frontend_runtime frontend_runtime_grin29()
{
    return template_grin29;
}
frontend_runtime frontend_runtime_vbk()
{
    return template_vbk;
}
frontend_runtime frontend_runtime_ae()
{
    return template_ae;
}

frontend_runtime *set_frontend_runtime_type(int type)
{
    frontend_runtime record;
    switch (type) {
    case ALGO_BEAM:
        record = frontend_runtime_beam();
        break;
    case ALGO_GRIN29:
        record = frontend_runtime_grin29();
        break;
    case ALGO_VBK:
        record = frontend_runtime_vbk();
        break;
    case ALGO_AE:
        record = frontend_runtime_ae();
        break;
    default:
        return nullptr;
    }
    record.runtime_type = type;
    auto fresh = std::make_unique<frontend_runtime>(record);
    selected = fresh.get();
    selected_record = std::move(fresh); // the previous record is released here
    return selected.load();
}

frontend_runtime *frontend_runtime_instance()
{
    frontend_runtime *fe = selected.load();
    if (!fe)
        applog(LOG_LEVEL_ERR, "frontend runtime type not set");
    return fe;
}
