// The pool-side threads common to every algorithm: one stratum thread per
// pool, the work generator and the nonce submitter, with the submission
// path and the round-duration record.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct pool;
struct job_work;

// The ten longest work-generator rounds since start, in microseconds.
inline constexpr size_t MAX_TIMEOUT_SLOTS = 10;
extern std::array<std::atomic<uint64_t>, MAX_TIMEOUT_SLOTS> max_timeout_value;

// Thread entries; `arg` of stratum_thread is its thread_record, whose queue
// holds the pool. The others take no argument.
void stratum_thread(void *arg);
void work_generator_thread(void *arg);
void nonce_submit_thread(void *arg);

// Wakes the nonce submitter out of its wait on chain 0's answer queue, so
// that it sees a stop request of the pool threads. Call after the request
// and before the backend runtimes are taken down.
void nonce_submit_wake();

// Builds one submission line for `work` and sends it, retrying failed sends
// up to opt_retries times (-1: until one succeeds). False when dropped.
bool workio_submit_work(job_work *work, pool *p);

// Keeps `value` when it is larger than the smallest of the ten recorded.
void update_recorded_timeout_value(uint64_t value);
