// The frontend runtimes: for each algorithm, the table of pool-side operations
// (connect, login, read and answer the pool, push work, submit).
#include "pool/frontend.h"

#include <atomic>
#include <memory>

#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "pool/ae.h"
#include "pool/beam.h"
#include "pool/difficulty.h"
#include "pool/grin29.h"
#include "pool/vbk.h"
#include "pool/transport.h"
#include "pool/transport_tls.h"

namespace {

// ---- The templates ---------------------------------------------------------------

constexpr frontend_runtime template_beam = {
    ALGO_BEAM,
    stratum_connect_beam,
    stratum_disconnect,
    stratum_login_beam,
    stratum_handle_method_beam,
    stratum_handle_response_beam,
    stratum_recv_line_ssl,
    stratum_send_share_line_ssl,
    push_work_beam,
    stratum_prepare_upstream_work_beam,
    nonce_pop_handler_beam,
    check_job_beam,
    pre_push_work_beam,
    target_to_diff_beam,
    diff_to_target_beam,
    "Sol",
};

// The initialisers are positional, so their order must follow the fields of frontend_runtime. The
// compiler does not catch every swap: connect and login have the same signature, and exchanging
// them would still build. Unlike beam, this table uses the plain transport functions rather than
// the _ssl ones.
constexpr frontend_runtime template_grin29 = {
    ALGO_GRIN29,
    stratum_connect,
    stratum_disconnect,
    stratum_login_grin29,
    stratum_handle_method_grin29,
    stratum_handle_response_grin29,
    stratum_recv_line,
    stratum_send_share_line,
    push_work_grin29,
    stratum_prepare_upstream_work_grin29,
    nonce_pop_handler_grin29,
    check_job_grin29,
    pre_push_work_grin29,
    target_to_diff_grin29,
    diff_to_target_grin29,
    "H",
};

// The connection and line functions are the same as for grin29; only the dialect functions differ.
// The diff_to_target slot holds a function that does nothing, so calling it leaves the target
// bytes unchanged.
constexpr frontend_runtime template_vbk = {
    ALGO_VBK,
    stratum_connect,
    stratum_disconnect,
    stratum_login_vbk,
    stratum_handle_method_vbk,
    stratum_handle_response_vbk,
    stratum_recv_line,
    stratum_send_share_line,
    push_work_vbk,
    stratum_prepare_upstream_work_vbk,
    nonce_pop_handler_vbk,
    check_job_vbk,
    pre_push_work_vbk,
    target_to_diff_vbk,
    diff_to_target_vbk,
    "H",
};

constexpr frontend_runtime template_ae = {
    ALGO_AE,
    stratum_connect,
    stratum_disconnect,
    stratum_login_ae,
    stratum_handle_method_ae,
    stratum_handle_response_ae,
    stratum_recv_line,
    stratum_send_share_line,
    push_work_ae,
    stratum_prepare_upstream_work_ae,
    nonce_pop_handler_ae,
    check_job_ae,
    pre_push_work_ae,
    target_to_diff_ae,
    diff_to_target_ae,
    "H",
};

// Owns the selected record, while the atomic pointer below is what readers load. The two must
// change together.
std::unique_ptr<frontend_runtime> selected_record;
std::atomic<frontend_runtime *> selected{nullptr};

} // namespace

frontend_runtime frontend_runtime_beam()
{
    // Returned by value, so a caller can alter its copy without touching the constant template.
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
    // Left uninitialised on purpose: each known case fills it, and the default case returns before
    // it is read.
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
    // The new address is published before the old record is freed, so the atomic never holds a
    // dangling address. A pointer obtained before a second selection does dangle afterwards.
    selected = fresh.get();
    selected_record = std::move(fresh); // the previous record is released here
    return selected.load();
}

frontend_runtime *frontend_runtime_instance()
{
    // Loaded once, so the null test and the returned value concern the same pointer.
    frontend_runtime *fe = selected.load();
    if (!fe)
        applog(LOG_LEVEL_ERR, "frontend runtime type not set");
    return fe;
}
