// The pool-side threads common to every algorithm: one stratum thread per
// pool, the work generator and the nonce submitter, with the submission
// path and the round-duration record.
//
// The job's journey, from a pool line to a work packet on every chain and
// from a chip's answer back to a submitted share (vbk as the example; the
// other dialects differ only inside their own functions).
//
// A job, pool to chips:
//  1. stratum_thread (one per pool, only while its pool is current) reads a
//     line with fe->recv_line (stratum_recv_line, transport.cpp; it reads
//     the socket and the receive buffer without a lock, being their only
//     reader; writes to the connection take sock_lock). fe->handle_method, e.g.
//     stratum_handle_method_vbk, decodes the job and writes it into the
//     pool's job_template under job_lock, then sets new_job with pool_tset
//     (under pool_test_lock, broadcast on pool_test_cond).
//  2. work_generator_thread (one) waits for a current pool that is not idle
//     (currentpool_lock, then pool_test_lock) and for new_job or the end of
//     the round (wait_new_job; the round is the shortest work_interval_us of
//     the chains). Under job_lock it asks fe->check_job (check_job_vbk)
//     whether the template is a new job, and if so copies job_template into
//     its own job_work. A cancelled job holds it off (job_cancel, read under
//     pool_test_lock inside job_lock).
//  3. Outside job_lock, for each chain in the created-runtime table
//     (get_all_created_runtime): fe->pre_push_work (pre_push_work_vbk stamps
//     the time and takes a renamed job's id under job_lock) and
//     fe->push_work (push_work_vbk) turn the job_work into the algorithm's
//     work record (work_vbk), and the chain's rt->push_work (push_work_base)
//     sends it at once, still on the generator's thread: send_one_work.
//  4. send_one_work (backend/runtime_threads.cpp): rt->work_2_packet
//     (work_2_packet_vbk) takes the next of 256 work slots in the chain's
//     work-id table under the table's lock, records the pool id, job id and
//     header there, and seals the packet; then, under the chain's send_lock,
//     the FIFO room check and dev_send_work_cmd_fpga (device/device_ops.cpp)
//     to uart_send (hal/uart.cpp, under the link's send lock). The
//     send_work thread and its work_queue serve only async_push_work, which
//     the pool side does not use.
//
// An answer, chips to pool:
//  5. get_response_main (one per chain) polls uart_receive through
//     dev_read_nonce_reg_data_fpga, backing off while the link is quiet, and
//     enqueues the bytes into the chain's resp_queue.
//  6. scanhash_main (one per chain) cuts frames out of resp_queue
//     (next_frame). rt->pakcet_2_nonce (pakcet_2_nonce_vbk) tells register
//     replies (to reg_queue) from nonces, checks the CRC (a bad one is
//     counted and dropped) and fills the answer record (ans_vbk) with the
//     pool id, job id and header tail its slot recorded, under the table's
//     lock.
//  7. handle_nonce, still on scanhash: a chip index beyond the chain is
//     dropped; platform_check_repeat_nonce (backend/repeat_nonce.cpp) drops a
//     repeated nonce; then the host check, rt->check_nonce (check_nonce_vbk
//     recomputes the hash from the slot's header, grade_nonce_depth grades
//     it; grin29 and beam accept everything). Only an answer that reaches
//     the pool's target is enqueued, into the ans_queue of the chain's
//     nonce_owner: chain 0's for every chain (redirect_nonce_output in
//     main). The queues guard themselves with their own lock and condition.
//  8. nonce_submit_thread (one) pops chain 0's queue (rt->pop_ans,
//     pop_ans_base), finds the answer's pool by its pool id (the current
//     pool when unknown) and, under that pool's job_lock, copies its
//     job_template and asks fe->nonce_pop_handler whether the answer is
//     stale: this is where a stale answer is dropped (nonce_pop_handler_vbk
//     compares the header tail with the current merkle root; ae, grin29 and
//     beam compare job ids); it is counted as stale, not sent.
//  9. workio_submit_work, still on the submitter, outside job_lock: builds
//     the line with fe->prepare_upstream_work and sends it with
//     fe->send_line (under sock_lock; only into a connection whose login
//     has completed, stratum_send_share_line), retrying up to opt_retries.
// 10. The pool's reply comes back to step 1's stratum_thread:
//     fe->handle_response (stratum_handle_response_vbk, or
//     handle_share_reply) calls share_result, which counts it under
//     stats_lock (core/stats.cpp).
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
