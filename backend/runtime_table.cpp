// The table of every backend runtime created in this process, which the
// monitor and the API walk to reach all chains.
#include "backend/runtime.h"

namespace {

// Filled at start-up, before any runtime thread runs, and only read after.
backend_runtime *created_runtimes[MAX_CREATED_RUNTIMES];
int created_runtime_count = 0;

} // namespace

backend_runtime **get_all_created_runtime(int *count)
{
    if (count)
        *count = created_runtime_count;
    return created_runtimes;
}

void register_created_runtime(backend_runtime *rt)
{
    if (created_runtime_count < MAX_CREATED_RUNTIMES)
        created_runtimes[created_runtime_count++] = rt;
}
