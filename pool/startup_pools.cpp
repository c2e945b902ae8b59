// The start-up steps of the pool side: the thread table, starting the stratum
// threads, the pool watcher, the work generator and the submitter.
#include "pool/startup_pools.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/options.h"
#include "core/pool.h"
#include "pool/pipeline.h"
#include "pool/protocol_util.h"

std::vector<thread_record> thr_info;
std::vector<int> stratum_thr_id;
int watchpool_thr_id = -1;
int api_thr_id = -1;
int generator_thr_id = -1;
int submit_thr_id = -1;

namespace {

// How long start-up waits for a pool to log in, in one-second rounds. An
// operator may shorten or lengthen it through the environment (a service
// that should fail fast, a test); the default is kept otherwise.
constexpr int POOL_WAIT_ROUNDS = 180;
constexpr long POOL_WAIT_ROUNDS_MAX = 3600;
constexpr const char *POOL_WAIT_VARIABLE = "TALVERN_POOL_WAIT_SECONDS";
// Step 25 never shows a password, whatever its length.

// Gives a slot its queue and starts its thread; false on failure (the
// queue is then null when its allocation was what failed).
bool start_slot(int slot, void (*entry)(void *), void *arg)
{
    thread_record &record = thr_info[static_cast<size_t>(slot)];
    record.queue = tq_new();
    if (!record.queue)
        return false;
    return thr_info_create(&record, entry, arg) == 0;
}

} // namespace

int pool_wait_rounds()
{
    const char *text = getenv(POOL_WAIT_VARIABLE);
    if (!text || !*text)
        return POOL_WAIT_ROUNDS;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > POOL_WAIT_ROUNDS_MAX) {
        applog(LOG_LEVEL_WARNING, "%s='%s' is not a number of seconds from 1 to %ld; waiting %d s",
               POOL_WAIT_VARIABLE, text, POOL_WAIT_ROUNDS_MAX, POOL_WAIT_ROUNDS);
        return POOL_WAIT_ROUNDS;
    }
    if (value != POOL_WAIT_ROUNDS)
        applog(LOG_LEVEL_NOTICE, "%s=%ld: waiting %ld s for a first pool login instead of %d s",
               POOL_WAIT_VARIABLE, value, value, POOL_WAIT_ROUNDS);
    return static_cast<int>(value);
}

void startup_init_pool_locks() {}

int startup_alloc_threads()
{
    try {
        thr_info = std::vector<thread_record>(static_cast<size_t>(total_pools) + 5);
        stratum_thr_id.assign(static_cast<size_t>(total_pools), 0);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    for (size_t i = 0; i < thr_info.size(); i++)
        thr_info[i].id = static_cast<int>(i);
    return 0;
}

void startup_set_first_pool()
{
    if (!pools.empty())
        set_current_pool(pools[0].get());
}

int startup_start_stratum_threads()
{
    for (int i = 0; i < total_pools; i++) {
        pool *p = pools[static_cast<size_t>(i)].get();
        if (!p->has_stratum)
            continue;
        stratum_thr_id[static_cast<size_t>(i)] = i;
        thread_record &record = thr_info[static_cast<size_t>(i)];
        record.id = i;
        record.queue = tq_new();
        if (!record.queue)
            return 1;
        tq_push(record.queue.get(), p);
        if (thr_info_create(&record, stratum_thread, &record) != 0) {
            applog(LOG_LEVEL_ERR, "stratum thread create failed");
            return 1;
        }
    }
    return 0;
}

void log_unusable_pools()
{
    applog(LOG_LEVEL_ERR, "No servers were found that could be used to get work from.");
    applog(LOG_LEVEL_ERR,
           "Please check the details from the list below of the servers you have input");
    applog(LOG_LEVEL_ERR, "Most likely you have input the wrong URL, forgotten to add a port, or "
                          "have not set up workers");
    for (int i = 0; i < total_pools; i++) {
        const pool *p = pools[static_cast<size_t>(i)].get();
        applog(LOG_LEVEL_WARNING, "Pool: %d  URL: %s\tUser: %s  Password: %s", i,
               p->rpc_url.c_str(), p->rpc_user.value_or("").c_str(), MASKED_SECRET);
    }
}

void startup_wait_for_pools()
{
    const int rounds = pool_wait_rounds();
    for (int round = 0; round < rounds; round++) {
        pool_threads_sleep(std::chrono::seconds(1));
        if (pools_active)
            return;
    }
    // The stratum threads stop retrying (and logging) now and are joined (a
    // connect or a lookup in progress ends on the stop request); usage_exit
    // then ends the process without tearing down the pool records.
    stop_pool_threads();
    log_unusable_pools();
    fputs("No servers could be used! Exiting.\n", stderr);
    usage_exit(1);
}

int startup_start_watchpool()
{
    int slot = total_pools;
    watchpool_thr_id = slot;
    if (!start_slot(slot, watchpool_thread, nullptr)) {
        if (!thr_info[static_cast<size_t>(slot)].queue)
            return 1;
        applog(LOG_LEVEL_ERR, "watchpool thread create failed");
        return 1;
    }
    return 0;
}

int startup_start_work_generator()
{
    int slot = total_pools + 2;
    generator_thr_id = slot;
    thr_info[static_cast<size_t>(slot)].id = total_pools;
    if (!start_slot(slot, work_generator_thread, nullptr)) {
        if (!thr_info[static_cast<size_t>(slot)].queue)
            return 1;
        applog(LOG_LEVEL_ERR, "work generator thread %d create failed", total_pools);
        return 1;
    }
    return 0;
}

int startup_start_nonce_submitter()
{
    int slot = total_pools + 3;
    submit_thr_id = slot;
    if (!start_slot(slot, nonce_submit_thread, nullptr)) {
        if (!thr_info[static_cast<size_t>(slot)].queue)
            return 1;
        applog(LOG_LEVEL_ERR, "simulation submit thread create failed");
        return 1;
    }
    return 0;
}

int startup_join_work_generator()
{
    if (generator_thr_id >= 0) {
        thread_record &record = thr_info[static_cast<size_t>(generator_thr_id)];
        if (record.thread.joinable())
            record.thread.join();
    }
    applog(LOG_LEVEL_WARNING, "workio threads dead, exiting.");
    return 0;
}

void stop_pool_threads()
{
    pool_threads_request_stop();
    nonce_submit_wake(); // it waits on the backend's queue, not on the stop request
    for (size_t i = 0; i < thr_info.size(); i++) {
        // The API slot belongs to the API, which stops its own thread.
        if (static_cast<int>(i) == api_thr_id)
            continue;
        if (thr_info[i].thread.joinable())
            thr_info[i].thread.join();
    }
}
