// The ae pool dialect: classic stratum. Subscribe (resuming a session when
// one is stored), authorise, extranonce updates, "mining.notify" jobs and
// "mining.set_difficulty", the pool's ping and client requests, and
// "mining.submit" of the 42 result words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <jansson.h>
#include <string>

struct pool;
struct job_work;
struct backend_runtime;

// The job header the chips hash has 80 bytes: the 32-byte hash of the
// notify, its 4-byte value, then extranonce-1, so that one may have 44.
inline constexpr size_t AE_XNONCE1_MAX = 44;

// Target bits of a job difficulty d: the smallest p with 2^p >= d, 0..64
// (d <= 1 gives 0).
int ae_target_bits(double d);
// A 32-byte target whose first 8 bytes have exactly ae_target_bits(d)
// leading zero bits; the rest is all ones.
void ae_fill_target(uint8_t *target, double d);
// The job value an answer returns for the pool's job id text: the text read
// as a decimal number, 32 bits.
bool ae_job_id_is_value(const std::string &job_id, uint32_t value);
// The 32-bit job value kept with a job.
uint32_t ae_job_value(const job_work &work);

bool stratum_login_ae(pool *p);
bool stratum_subscribe_ae(pool *p);
bool stratum_authorize_ae(pool *p);
bool stratum_parse_extranonce_ae(pool *p, json_t *array, size_t index);
bool stratum_notify_ae(pool *p, json_t *params);
bool stratum_handle_method_ae(pool *p, const char *line);
int stratum_handle_response_ae(const char *line, pool *p);
int check_job_ae(job_work *work, pool *p);
void pre_push_work_ae(job_work *work, pool *p, bool first_push_of_new_job);
int push_work_ae(backend_runtime *rt, job_work *work);
int nonce_pop_handler_ae(pool *p, job_work *work, const void *answer);
void stratum_prepare_upstream_work_ae(job_work *work, pool *p, char *buffer);
