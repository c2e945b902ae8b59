// The job work record: one pool job as the pool threads, the work generator
// and the submitter pass it around. It lives with the pool table, which keeps
// each pool's current job in one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Copying a record (plain assignment) copies its job id text and solution
// bytes too: every copy owns its own.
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
    std::vector<uint8_t> solution;        // proof data attached by nonce_pop_handler
    bool job_cancel = false;              // changed only under the pool's pool_test_lock
    std::array<uint8_t, 16> algo_words{}; // values the vbk and ae protocols keep with the job
};
