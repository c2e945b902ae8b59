// The frontend runtime (per-algorithm pool-side operations) and the job work
// record the pool threads and the work generator pass around.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct pool;
struct backend_runtime;

struct job_work {
    uint64_t pool_id = 0;
    std::array<uint8_t, 256> data{}; // header bytes, as the protocol fills them
    std::array<uint8_t, 32> target{};
    double difficulty = 0;
    uint64_t nonce = 0;
    uint32_t edge_bits = 0;
    uint32_t height = 0;
    std::string job_id; // empty: no job (a job without an id is never pushed)
    uint32_t solution_len = 0;
    std::vector<uint8_t> solution; // proof data attached by nonce_pop_handler
    bool job_cancel = false;       // changed only under the pool's pool_test_lock
    std::array<uint8_t, 16> algo_words{}; // values the vbk and ae protocols keep with the job
};

// Submission lines are built into a buffer of this size; the last byte is
// kept for the transport's line feed.
inline constexpr size_t SUBMIT_LINE_MAX = 1024;

struct frontend_runtime {
    int runtime_type;
    bool (*connect)(pool *p);
    void (*disconnect)(pool *p);
    bool (*login)(pool *p);
    bool (*handle_method)(pool *p, const char *line);
    int (*handle_response)(const char *line, pool *p);
    std::optional<std::string> (*recv_line)(pool *p); // nullopt: no line
    bool (*send_line)(pool *p, const char *text);
    void (*push_work)(backend_runtime *rt, job_work *work);
    void (*prepare_upstream_work)(job_work *work, pool *p, char *buffer);
    int (*nonce_pop_handler)(pool *p, job_work *work, const void *answer);
    int (*check_job)(job_work *work, pool *p);
    void (*pre_push_work)(job_work *work, pool *p, bool first_push_of_new_job);
    int (*target_to_diff)(const uint8_t *bytes);
    void (*diff_to_target)(uint8_t *target, double difficulty);
    const char *hashrate_unit;
};
