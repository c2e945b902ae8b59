// The beam dialect's handlers on untrusted pool lines: the login reply, the
// method handler (job, cancel) and the response handler. Whatever the lines,
// nothing crashes, the job keeps its invariants and a solution built from it
// is one line of valid JSON.
//
// Input: lines separated by line feeds; the first byte of each picks the
// entry point (login reply, or method then response).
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
#include "pool/beam.h"
#include "pool/frontend.h"
#include "pool/protocol_util.h"

namespace
{

void check_template(pool &p)
{
    const job_work &t = p.job_template;
    if (t.job_id.empty())
        return;
    for (size_t i = 4; i < 32; i++)
        check(t.target[i] == 0xFF, "target words 1-7 are all ones");
    job_work work = t;
    ans_beam ans{};
    ans.job_id = job_id_number(t.job_id);
    ans.nonce = 0x0123456789ABCDEFull;
    check(nonce_pop_handler_beam(&p, &work, &ans) == 0, "an answer of the current job is taken");
    check(work.solution.size() == 104 && work.solution_len == 104, "solution layout");
    char buffer[SUBMIT_LINE_MAX];
    memset(buffer, 'X', sizeof buffer);
    stratum_prepare_upstream_work_beam(&work, &p, buffer);
    size_t len = strnlen(buffer, sizeof buffer);
    check(len < SUBMIT_LINE_MAX - 1, "solution line leaves the spare byte");
    // A job id long enough to push the line past the buffer is cut with it.
    if (t.job_id.size() < 400) {
        json_error_t error;
        json_ref parsed(json_loads(buffer, 0, &error));
        check(parsed != nullptr, "solution line is JSON");
        json_t *id = json_object_get(parsed.get(), "id");
        check(json_is_string(id) && t.job_id == json_string_value(id),
              "the job id goes back as sent");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_start(ALGO_BEAM);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pool p;
    p.rpc2 = true;
    p.rpc_user = "key";
    for_each_line(data, size, [&](const std::string &line) {
        const char *text = line.c_str() + 1;
        if (static_cast<uint8_t>(line[0]) % 2 == 0)
            stratum_login_reply_beam(&p, text);
        else if (!stratum_handle_method_beam(&p, text))
            stratum_handle_response_beam(text, &p);
        check_template(p);
    });
    return 0;
}
