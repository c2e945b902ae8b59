// The frontend runtime (per-algorithm pool-side operations); the job work
// record it passes around is core/job_work.h, kept with the pool table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/job_work.h"

struct pool;
struct backend_runtime;

// Submission lines are built into a buffer of this size; the last byte is
// kept for the transport's line feed.
inline constexpr size_t SUBMIT_LINE_MAX = 1024;

struct frontend_runtime {
    int runtime_type;
    bool (*connect)(pool *p);
    void (*disconnect)(pool *p);
    bool (*login)(pool *p);
    // Lines are NUL-terminated texts; a line the pool sent with a NUL byte
    // in it ends there.
    bool (*handle_method)(pool *p, const char *line);
    int (*handle_response)(const char *line, pool *p);
    std::optional<std::string> (*recv_line)(pool *p); // nullopt: no line
    // Sends one share line: false, with nothing sent, when the connection
    // is closed or its login has not completed.
    bool (*send_line)(pool *p, const char *text);
    // Result of the backend's push (grin29: always 0).
    int (*push_work)(backend_runtime *rt, job_work *work);
    // Writes one complete line into a buffer of SUBMIT_LINE_MAX bytes.
    void (*prepare_upstream_work)(job_work *work, pool *p, char *buffer);
    // 1: the answer is stale; 0: the work now carries it. `answer` is the
    // algorithm's answer record (backend/runtime.h).
    int (*nonce_pop_handler)(pool *p, job_work *work, const void *answer);
    // 2: the pool holds a different job than `work` (or either has none).
    int (*check_job)(job_work *work, pool *p);
    void (*pre_push_work)(job_work *work, pool *p, bool first_push_of_new_job);
    int (*target_to_diff)(const uint8_t *bytes);
    void (*diff_to_target)(uint8_t *target, double difficulty);
    const char *hashrate_unit;
};

// Selects the frontend runtime of an algorithm type (0 beam, 1 grin29,
// 2 vbk, 3 ae) and returns it; null for an unknown type, which changes
// nothing. Done once at start-up, before the pool threads run.
frontend_runtime *set_frontend_runtime_type(int type);
// The selected runtime; null (logged) when none is selected.
frontend_runtime *frontend_runtime_instance();

// The per-algorithm templates, as copies.
frontend_runtime frontend_runtime_beam();
frontend_runtime frontend_runtime_grin29();
frontend_runtime frontend_runtime_vbk();
frontend_runtime frontend_runtime_ae();
