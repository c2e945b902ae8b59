// The grin29 pool dialect: JSON-RPC 2.0 login with a job template request,
// "job" pushes, and "submit" of 42-edge cycles.
#pragma once

#include <atomic>
#include <cstdint>
#include <jansson.h>

#include "pool/protocol_util.h"

struct pool;
struct job_work;
struct backend_runtime;

// Start nonce handed to each grin29 work; restarts at 0 with every new job.
// Written by the work generator only.
extern std::atomic<uint64_t> grin29_work_seq;

// The agent text sent at login.
inline constexpr const char *GRIN29_AGENT = MINER_AGENT;

bool stratum_login_grin29(pool *p);
bool stratum_authorize_grin29(pool *p);
// The login's verdict on one line received after its requests: a job taken
// on the way (read on), a failed login, or the reply that ends it.
enum class grin29_login_step { more, failed, done };
grin29_login_step stratum_login_reply_grin29(pool *p, const char *line);
bool rpc2_login_decode(json_t *reply, pool *p);
bool rpc2_job_decode(json_t *params, pool *p);
bool stratum_handle_method_grin29(pool *p, const char *line);
int stratum_handle_response_grin29(const char *line, pool *p);
int check_job_grin29(job_work *work, pool *p);
void pre_push_work_grin29(job_work *work, pool *p, bool first_push_of_new_job);
int push_work_grin29(backend_runtime *rt, job_work *work);
int nonce_pop_handler_grin29(pool *p, job_work *work, const void *answer);
void stratum_prepare_upstream_work_grin29(job_work *work, pool *p, char *buffer);
