// The vbk dialect's handlers on untrusted pool lines: the method handler
// (MINING_JOB, MINING_MEMPOOL_UPDATE) and the response handler, as the
// stratum thread offers them. Whatever the lines, nothing crashes, the job
// keeps its invariants, and a pushed work and a share built from it are
// sound.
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
#include "pool/frontend.h"
#include "pool/protocol_util.h"
#include "pool/vbk.h"

namespace
{

work_vbk last_push;

int record_push(backend_runtime *, const void *w)
{
    last_push = *static_cast<const work_vbk *>(w);
    return 0;
}

void check_template(pool &p)
{
    const job_work &t = p.job_template;
    if (t.job_id.empty())
        return;
    check(t.job_id == std::to_string(static_cast<int32_t>(vbk_job_word_id(t))),
          "job id text is the job word");
    for (size_t i = 60; i < 64; i++)
        check(t.data[i] == 0, "the nonce bytes stay zero");

    job_work work = t;
    pre_push_work_vbk_at(&work, &p, true, 1000);
    backend_runtime rt{};
    rt.push_work = record_push;
    push_work_vbk(&rt, &work);
    check(last_push.target_bits <= 64, "target bits 0..64");
    check(memcmp(last_push.header.data(), work.data.data(), 64) == 0, "header pushed whole");

    ans_vbk ans{};
    memcpy(ans.header_tail.data(), t.data.data() + 36, 16);
    ans.nonce = 0xFFFFFFFF;
    check(nonce_pop_handler_vbk(&p, &work, &ans) == 0, "an answer of the current job is taken");
    char buffer[SUBMIT_LINE_MAX];
    memset(buffer, 'X', sizeof buffer);
    stratum_prepare_upstream_work_vbk(&work, &p, buffer);
    size_t len = strnlen(buffer, sizeof buffer);
    check(len < SUBMIT_LINE_MAX - 1, "submit line leaves the spare byte");
    json_error_t error;
    json_ref parsed(json_loads(buffer, 0, &error));
    check(parsed != nullptr, "submit line is JSON");
    ans.header_tail[0] ^= 1;
    job_work other = t;
    check(nonce_pop_handler_vbk(&p, &other, &ans) == 1, "an answer of another header is stale");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_start(ALGO_VBK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pool p;
    p.rpc_user = "worker";
    p.rpc_pass = "x";
    for_each_line(data, size, [&](const std::string &line) {
        if (!stratum_handle_method_vbk(&p, line.c_str()))
            stratum_handle_response_vbk(line.c_str(), &p);
        check_template(p);
    });
    return 0;
}
