// The ae dialect's handlers on untrusted pool lines: the method handler
// (notify, difficulty, extranonce, ping, the client requests, reconnect)
// and the response handler. The record has no connection, so replies go
// nowhere. Whatever the lines, nothing crashes, the job keeps the layout
// the chips rely on, and a share built from it is one line of JSON.
//
// Input: lines separated by line feeds, fed in order to one pool record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <string>

#include "backend/runtime.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/settings.h"
#include "fuzz/fuzz_util.h"
#include "pool/ae.h"
#include "pool/difficulty.h"
#include "pool/frontend.h"
#include "pool/protocol_util.h"

namespace
{

void check_template(pool &p)
{
    check(p.xnonce1.size() <= AE_XNONCE1_MAX, "extranonce-1 fits the header");
    check(p.xnonce2_size == 0 || (p.xnonce2_size >= 2 && p.xnonce2_size <= 16),
          "extranonce-2 size 2..16");
    const job_work &t = p.job_template;
    if (t.job_id.empty())
        return;
    for (size_t i = 80; i < t.data.size(); i++)
        check(t.data[i] == 0, "nothing beyond the 80 header bytes");
    check(bit_difficulty(t.target.data()) == ae_target_bits(t.difficulty),
          "target bits read back from the target");

    job_work work = t;
    ans_ae ans{};
    ans.job_id = static_cast<int64_t>(ae_job_value(t));
    ans.nonce = 0xFFFFFFFF;
    const bool matches = ae_job_id_is_value(t.job_id, ae_job_value(t));
    const int stale = nonce_pop_handler_ae(&p, &work, &ans);
    if (matches)
        check(stale == 0, "an answer of the current job is taken");
    if (stale != 0)
        return;
    check(work.solution.size() == 172 && work.solution_len == 168, "solution layout");
    p.submit_id = 5;
    char buffer[SUBMIT_LINE_MAX];
    memset(buffer, 'X', sizeof buffer);
    stratum_prepare_upstream_work_ae(&work, &p, buffer);
    size_t len = strnlen(buffer, sizeof buffer);
    check(len < SUBMIT_LINE_MAX - 1, "submit line leaves the spare byte");
    if (t.job_id.size() < 200) {
        json_error_t error;
        json_ref parsed(json_loads(buffer, 0, &error));
        check(parsed != nullptr, "submit line is JSON");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_start(ALGO_AE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pool p;
    p.rpc_user = "worker";
    p.rpc_pass = "x";
    p.next_diff = 1.0;
    p.stratum_url = "stratum+tcp://127.0.0.1:1";
    for_each_line(data, size, [&](const std::string &line) {
        if (!stratum_handle_method_ae(&p, line.c_str()))
            stratum_handle_response_ae(line.c_str(), &p);
        check_template(p);
    });
    return 0;
}
