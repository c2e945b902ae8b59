// The API's request handling: any request text, from a read-only and from a
// privileged client, gets one reply; a request that starts with "{" gets a
// reply that is one JSON object, and no reply carries a NUL before its end.
//
// Input: the first byte picks the client's group (odd: W, even: R); the
// rest is the request as the server would have read it (at most 8191 bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <jansson.h>
#include <string>

#include "api/api.h"
#include "common/general/json_ref.h"
#include "core/log.h"
#include "core/pool.h"

namespace {

void check(bool ok, const char *what, const std::string &request, const std::string &reply)
{
    if (ok)
        return;
    fprintf(stderr, "api_fuzz: %s\nrequest: %s\nreply: %s\n", what, request.c_str(),
            reply.c_str());
    abort();
}

reply_buffer io = reply_new();

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    opt_log_level = 0; // the print command's report and debug lines are not checked
    for (const char *url : {"stratum+tcp://pool-a:3333", "stratum+tcp://pool-b:\"4444\""}) {
        pool *p = add_pool();
        p->rpc_url = url;
        p->rpc_user = std::string("worker,\"1\"|=");
        p->rpc_pass = std::string("x");
    }
    set_current_pool(pools[0].get());
    if (!api_prepare_tables())
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 8192)
        return 0;
    char group = (data[0] & 1) ? 'W' : 'R';
    std::string request(reinterpret_cast<const char *>(data + 1), size - 1);
    api_handle_request(io, request, "127.0.0.1", group, -1);
    const std::string &reply = io.text;

    check(reply.find('\0') == std::string::npos, "NUL inside the reply", request, reply);
    size_t end = request.find('\0');
    if (!request.empty() && request[0] == '{' && end != 0) {
        json_error_t error;
        json_ref root(json_loadb(reply.data(), reply.size(), 0, &error));
        check(root && json_is_object(root.get()), "JSON request without a JSON object reply",
              request, reply);
    }
    // quit and restart only ask the server to stop; nothing is running here.
    api_stop_requested = false;
    api_quit_requested = false;
    api_restart_requested = false;
    return 0;
}
