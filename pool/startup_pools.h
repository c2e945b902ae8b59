// The daemon's start-up steps that start the pool side, its thread table,
// and the wait on the work generator that main ends with.
#pragma once

#include <vector>

#include "core/thread.h"

// The thread table: slot i is pool i's stratum thread; then the pool
// watcher, the API listener, the work generator, the nonce submitter and a
// spare slot (total_pools + 5 records).
extern std::vector<thread_record> thr_info;
extern std::vector<int> stratum_thr_id;
extern int watchpool_thr_id;
extern int api_thr_id;
extern int generator_thr_id;
extern int submit_thr_id;

// Step 18. The share and current-pool locks are constant-initialised
// mutexes; nothing is left to do, the call marks the step.
void startup_init_pool_locks();
// Step 22: the thread table. 0, or 1 when it cannot be allocated.
int startup_alloc_threads();
// Step 23: pool 0 becomes the current pool.
void startup_set_first_pool();
// Step 24: one stratum thread per pool with a stratum URL. 0 or 1.
int startup_start_stratum_threads();
// The length of step 25's wait in seconds: 180, or the value of the
// environment variable TALVERN_POOL_WAIT_SECONDS when it is a number from 1
// to 3600, which is logged when it is not 180 (another value is reported
// and ignored).
int pool_wait_rounds();
// Step 25: waits up to 180 s (see pool_wait_rounds) for a pool to log in. When none does, the
// pool list is logged with every password masked and the process ends
// through the usage hint with status 1.
void startup_wait_for_pools();
// The pool list of step 25 ("Pool: %d  URL: %s\tUser: %s  Password: %s",
// passwords as eight asterisks), with the three lines before it.
void log_unusable_pools();
// Step 26: the pool watcher. 0 or 1.
int startup_start_watchpool();
// Step 28: the work generator. 0 or 1.
int startup_start_work_generator();
// Step 29: the nonce submitter. 0 or 1.
int startup_start_nonce_submitter();
// Step 31: joins the work generator, which ends only when stopped; then
// logs "workio threads dead, exiting." and gives main's result, 0.
int startup_join_work_generator();

// Stops every pool-side thread started above and joins it (in-process
// callers such as tests; the daemon itself never stops them).
void stop_pool_threads();
