// The beam pool dialect: JSON-RPC 2.0 over TLS keyed by an API key, "job"
// and "cancel" pushes, and 104-byte solutions sent as "solution".
#pragma once

#include <cstddef>

struct pool;
struct job_work;
struct backend_runtime;

// The longest "input" a job may carry: what fits the job record's data.
inline constexpr size_t BEAM_INPUT_MAX_DIGITS = 512;

bool stratum_login_beam(pool *p);
// The login's verdict on its one reply line.
bool stratum_login_reply_beam(pool *p, const char *line);
bool stratum_handle_method_beam(pool *p, const char *line);
int stratum_handle_response_beam(const char *line, pool *p);
int check_job_beam(job_work *work, pool *p);
void pre_push_work_beam(job_work *work, pool *p, bool first_push_of_new_job);
int push_work_beam(backend_runtime *rt, job_work *work);
int nonce_pop_handler_beam(pool *p, job_work *work, const void *answer);
void stratum_prepare_upstream_work_beam(job_work *work, pool *p, char *buffer);
