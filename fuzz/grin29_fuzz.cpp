// The grin29 dialect's handlers on untrusted pool lines: the login reply,
// the method handler (job decode), the response handler and the login
// decode. Whatever the lines, nothing crashes, the job template keeps its
// invariants and a share built from it is one line of valid JSON.
//
// Input: lines separated by line feeds, fed in order to one pool record.
// The first byte of each line picks the entry point (login reply, method
// then response as the stratum thread does, or both decoders directly).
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
#include "pool/grin29.h"
#include "pool/protocol_util.h"

namespace
{

void check_template(pool &p)
{
    const job_work &t = p.job_template;
    for (size_t i = 0; i < 24; i++)
        check(t.target[i] == 0, "target words 0-5 are zero");
    check(p.stored_blob.size() <= t.data.size(), "stored header fits the work data");
    check(t.job_id.empty() || t.edge_bits == 29, "a job has edge_bits 29");
    check(p.login_id.size() <= 63, "login id at most 63 bytes");
    if (t.job_id.empty())
        return;
    // The job id is the decimal text of a 32-bit number.
    check(std::to_string(job_id_number(t.job_id)) == t.job_id, "job id is a 32-bit decimal");

    // An answer for the current job is taken, and the share line is one
    // line of JSON below the buffer's size.
    job_work work = t;
    ans_grin29 ans{};
    ans.job_id = job_id_number(t.job_id);
    ans.nonce = 0xFFFFFFFFFFFFFFFFull;
    memset(ans.solution.data(), 0xFF, ans.solution.size());
    check(nonce_pop_handler_grin29(&p, &work, &ans) == 0, "an answer for the current job is taken");
    check(work.solution.size() == 176 && work.solution_len == 168, "solution layout");
    char buffer[SUBMIT_LINE_MAX];
    memset(buffer, 'X', sizeof buffer);
    stratum_prepare_upstream_work_grin29(&work, &p, buffer);
    size_t len = strnlen(buffer, sizeof buffer);
    check(len < SUBMIT_LINE_MAX - 1, "submit line leaves the spare byte");
    std::string line(buffer, len);
    check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0,
          "submit line ends in CR LF");
    check(line.find('\n') == line.size() - 1, "submit line is one line");
    // Read as reals: the nonce may exceed what the library holds as an integer.
    json_error_t error;
    json_ref parsed(json_loads(buffer, JSON_DECODE_INT_AS_REAL, &error));
    check(parsed != nullptr, "submit line is JSON");

    ans.job_id = ans.job_id + 1; // another job: stale, nothing attached
    job_work other = t;
    check(nonce_pop_handler_grin29(&p, &other, &ans) == 1, "an answer for another job is stale");
    check(other.solution.empty(), "nothing attached to a stale answer");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_start(ALGO_GRIN29);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pool p;
    p.rpc2 = true;
    p.rpc_user = "worker";
    p.rpc_pass = "x";

    for_each_line(data, size, [&](const std::string &line) {
        uint8_t selector = static_cast<uint8_t>(line[0]) % 4;
        const char *text = line.c_str() + 1;
        switch (selector) {
        case 0:
            stratum_login_reply_grin29(&p, text);
            break;
        case 1:
            if (!stratum_handle_method_grin29(&p, text))
                stratum_handle_response_grin29(text, &p);
            break;
        default: {
            json_error_t error;
            json_ref value = json_parse_line(text, error);
            if (!value)
                break;
            if (selector == 2) {
                rpc2_login_decode(value.get(), &p);
            } else {
                json_t *params = json_object_get(value.get(), "params");
                rpc2_job_decode(params ? params : value.get(), &p);
            }
            break;
        }
        }
        check_template(p);
    });
    return 0;
}
