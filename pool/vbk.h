// The vbk pool dialect: a command protocol whose values travel wrapped as
// {"data": value, "type": name}. The server announces its capabilities, the
// miner authenticates and subscribes, jobs and mempool updates become the
// 64-byte block header, and nonces go back as MINING_SUBMIT.
#pragma once

#include <atomic>
#include <cstdint>
#include <jansson.h>

struct pool;
struct job_work;
struct backend_runtime;

// Command codes of get_command_type.
enum vbk_command {
    VBK_CAPABILITIES = 0,
    VBK_MINING_AUTH_FAILURE = 1,
    VBK_MINING_AUTH_SUCCESS = 2,
    VBK_MINING_SUBSCRIBE_FAILURE = 3,
    VBK_MINING_SUBSCRIBE_SUCCESS = 4,
    VBK_MINING_SUBMIT_FAILURE = 5,
    VBK_MINING_SUBMIT_SUCCESS = 6,
    VBK_MINING_JOB = 7,
    VBK_MINING_MEMPOOL_UPDATE = 8,
    VBK_OTHER = 9,
    VBK_NO_COMMAND = 10,
};

// The first request id of the submissions after each subscription.
inline constexpr int VBK_FIRST_SUBMIT_ID = 2500000;

// The last time stamp pre_push_work_vbk embedded; the work generator's own.
extern std::atomic<uint32_t> vbk_last_ntime;

// The job words the vbk dialect keeps in job_work::algo_words.
uint32_t vbk_job_word_id(const job_work &work);
uint32_t vbk_job_word_time(const job_work &work);
uint64_t vbk_job_word_extra_nonce(const job_work &work);

int get_command_type(json_t *message);
bool stratum_login_vbk(pool *p);
bool stratum_capabilities_vbk(pool *p);
bool stratum_authorize_vbk(pool *p);
bool stratum_subscribe_vbk(pool *p);
bool stratum_handle_method_vbk(pool *p, const char *line);
int stratum_handle_response_vbk(const char *line, pool *p);
int check_job_vbk(job_work *work, pool *p);
void embed_timestamp(uint8_t *header, uint32_t time);
// pre_push_work_vbk at a given clock (seconds); the slot member reads the clock.
void pre_push_work_vbk_at(job_work *work, pool *p, bool first_push_of_new_job, uint32_t now);
void pre_push_work_vbk(job_work *work, pool *p, bool first_push_of_new_job);
int push_work_vbk(backend_runtime *rt, job_work *work);
int nonce_pop_handler_vbk(pool *p, job_work *work, const void *answer);
void stratum_prepare_upstream_work_vbk(job_work *work, pool *p, char *buffer);
