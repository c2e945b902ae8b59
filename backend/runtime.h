// The backend runtime: one per hash-board chain, made from the template of
// the selected algorithm, with its queues, threads and per-chip state; and
// the work and answer records passed between frontend and backend.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/general/dependences/pipe/queue.h"

// ---- Work records (frontend to backend) ----------------------------------

struct work_grin29 {
    uint64_t pool_id;
    int64_t job_id;
    std::array<uint8_t, 238> header;
    uint64_t start_nonce; // a work sequence number; not sent to the chips
};

struct work_beam {
    uint64_t pool_id;
    int64_t job_id;
    std::array<uint8_t, 32> header;
    std::array<uint8_t, 8> extra; // not sent to the chips
};

struct work_vbk {
    uint64_t pool_id;
    int64_t job_id;
    std::array<uint8_t, 64> header;
    uint32_t job_tag;     // the job word returned with the answer
    uint32_t target_bits; // leading zero bits of the pool target
};

struct work_ae {
    uint64_t pool_id;
    int64_t job_id;
    std::array<uint8_t, 80> header;
    uint32_t target_bits;
};

// ---- Answer records (backend to frontend) --------------------------------

struct ans_grin29 {
    uint64_t pool_id;
    uint32_t chip;
    int64_t job_id;
    uint64_t nonce;
    std::array<uint8_t, 168> solution; // 42 cycle edges of 32 bits
};

struct ans_beam {
    uint64_t pool_id;
    uint32_t chip; // always 0: beam replies carry no chip address
    int64_t job_id;
    uint64_t nonce;
    std::array<uint8_t, 104> solution;
};

struct ans_vbk {
    uint64_t pool_id;
    uint32_t chip;
    int64_t job_id;
    uint32_t nonce;
    uint8_t chip_diff;
    uint8_t work_slot;
    uint32_t job_tag;
    std::array<uint8_t, 16> header_tail; // bytes 36..51 of the work's header
};

struct ans_ae {
    uint64_t pool_id;
    uint32_t chip;
    int64_t job_id;
    uint32_t nonce;
    std::array<uint8_t, 168> result_data;
    uint8_t chip_diff;
    uint8_t work_slot;
};

// ---- The runtime record ----------------------------------------------------

struct backend_runtime;

// Per-chip statistics; the monitor and the API read them while the chain's
// scanhash thread writes them.
struct chip_stat {
    std::atomic<uint64_t> shares{0};        // check result 0
    std::atomic<uint64_t> below_target{0};  // result 1
    std::atomic<uint64_t> hw_errors{0};     // result 2
    std::atomic<uint64_t> diff_mismatch{0}; // result 3
    std::atomic<uint64_t> repeated{0};      // repeated nonces
    std::atomic<uint64_t> crc_errors{0};    // counted on chip 0 only
};

// What a per-algorithm template fixes: the seventeen operation slots and the
// algorithm's sizes and constants. A runtime starts as a copy of one.
struct backend_template {
    int (*backend_init)(backend_runtime *rt, int device_id);
    int (*start_mining)(backend_runtime *rt);
    int (*stop_mining)(backend_runtime *rt);
    int (*backend_exit)(backend_runtime *rt);
    int (*push_work)(backend_runtime *rt, const void *work);
    int (*async_push_work)(backend_runtime *rt, const void *work);
    int (*pop_ans)(backend_runtime *rt, void *ans);
    int (*try_pop_ans)(backend_runtime *rt, void *ans);
    int (*softreset_all_chip)(backend_runtime *rt);
    int (*setup_all_chip)(backend_runtime *rt);
    int (*work_2_packet)(backend_runtime *rt, const void *work, uint8_t *packet);
    int (*pakcet_2_nonce)(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                          uint32_t *chip_out);
    int (*check_nonce)(backend_runtime *rt, const void *ans);
    int (*global_idx_init)(backend_runtime *rt);
    int (*global_idx_free)(backend_runtime *rt);
    int (*set_baud)(backend_runtime *rt, int64_t baud);
    int (*get_chip_status)(backend_runtime *rt, uint32_t *status);

    const char *name;
    int32_t chip_num;
    int32_t core_num;
    int32_t ticket_mask;
    int32_t work_size;
    int32_t ans_size;
    int32_t nonce_size;
    int32_t work_packet_size;
    int32_t nonce_packet_size;
    uint32_t work_interval_us;
};

// backend_exit refuses a runtime whose answer queue other chains still
// deliver into.
inline constexpr int RUNTIME_ANSWERS_OWNED = 5;

// A plain record: the template part (slots and constants) followed by the
// chain's state. Copying a template is assigning the backend_template part.
//
// Who may touch what:
// - The template part, device_id, type, the queue pointers, the per-chip
//   arrays' sizes, custom_data, nonce_owner and the thread handles are set by
//   the thread that creates, inits or exits the runtime, while the chain's
//   own threads are not running (before they start, after they are joined);
//   everyone else only reads them, so they need no lock.
// - send_lock: one work packet, from the FIFO room check to the end of its
//   write, so that two work writers of the chain never interleave.
// - reg_lock: one register command frame on the link.
// - read_lock: a synchronous register read, from emptying reg_queue to its
//   last reply.
// - Each queue guards its own contents with its own lock and condition.
// - The work-id table behind custom_data has its own lock.
// - chip_addr: written by the set-up sequence (start_mining) before mining
//   starts, read afterwards by register commands; no lock, by that order.
// - chip_bitmask: atomic words, written by the set-up sequence and read by
//   the monitor.
// - last_nonces: the scanhash thread's alone.
// - Flags, counters and statistics: atomics written without a lock and read
//   by the monitor and the API (relaxed; a momentarily stale value is fine).
// Lock order: read_lock before the register queue's lock and before reg_lock;
// a queue's push lock before its pop lock. send_lock is taken alone.
//
// Answer ownership: every chain's scanhash thread delivers into the
// ans_queue of nonce_owner (chain 0 in the daemon). answer_writers counts the
// other inited chains that do so; the owner can be exited only when it is 0,
// so its queue outlives every thread that writes into it.
struct backend_runtime : backend_template {
    int32_t device_id = 0;
    std::atomic<uint8_t> inited{0};
    std::atomic<uint8_t> mining{0};
    int32_t type = 0;
    std::atomic<int32_t> detected_chip_num{0};
    std::atomic<int32_t> addr_interval{-1};
    std::atomic<uint64_t> works_sent{0};
    std::atomic<uint64_t> nonces_found{0};
    // Nonce replies whose chip index (address / addr_interval) names no chip
    // of the chain; each is dropped without touching the per-chip counters.
    std::atomic<uint64_t> chip_index_errors{0};
    std::unique_ptr<chip_stat[]> chip_stats;
    std::atomic<int32_t> freq{0};
    std::unique_ptr<std::atomic<uint32_t>[]> chip_nonce_count;
    std::vector<uint8_t> last_nonces; // per chip the two latest distinct nonces
    std::vector<uint8_t> chip_addr;
    std::unique_ptr<std::atomic<uint32_t>[]> chip_bitmask; // ceil(chip_num / 32) words
    std::shared_ptr<void> custom_data;                     // the work-id table

    queue_t *work_queue = nullptr;
    queue_t *resp_queue = nullptr;
    queue_t *ans_queue = nullptr;
    queue_t *reg_queue = nullptr;
    backend_runtime *nonce_owner = nullptr;
    std::atomic<int32_t> answer_writers{0}; // other chains delivering into ans_queue

    std::thread scanhash_thread;
    std::thread get_response_thread;
    std::thread send_work_thread;
    std::atomic<uint8_t> scanhash_stop{0};
    std::atomic<uint8_t> get_response_stop{0};
    std::atomic<uint8_t> send_work_stop{0};

    std::mutex read_lock;
    std::mutex reg_lock;
    std::mutex send_lock;

    backend_runtime() : backend_template{} {}
    explicit backend_runtime(const backend_template &t) : backend_template(t) {}
};

// ---- Process-wide tables -----------------------------------------------------

inline constexpr int MAX_CREATED_RUNTIMES = 256;

// The created-runtime table, in creation order; returns the table and stores
// the count.
backend_runtime **get_all_created_runtime(int *count);
// Appends a runtime to the table (creation registers every runtime here).
void register_created_runtime(backend_runtime *rt);

// ---- Shared operations of every template ---------------------------------

int backend_init_base(backend_runtime *rt, int device_id);
int start_mining_base(backend_runtime *rt);
int stop_mining_base(backend_runtime *rt);
int backend_exit_base(backend_runtime *rt);
int push_work_base(backend_runtime *rt, const void *work);
int async_push_work_base(backend_runtime *rt, const void *work);
int pop_ans_base(backend_runtime *rt, void *ans);
int try_pop_ans_base(backend_runtime *rt, void *ans);

// ---- Runtime creation --------------------------------------------------------

extern const backend_template backend_template_beam;
extern const backend_template backend_template_grin29;
extern const backend_template backend_template_vbk;
extern const backend_template backend_template_ae;

// The template of a runtime type (0 beam, 1 grin29, 2 vbk, 3 ae), or null.
const backend_template *backend_template_of(int type);
// A fresh runtime of that type, registered in the created-runtime table;
// null for an unknown type. The runtime lives as long as the process.
backend_runtime *runtime_ctrl(int type);
// Fresh unregistered copies of a template (type not set).
std::unique_ptr<backend_runtime> runtime_ctrl_beam();
std::unique_ptr<backend_runtime> runtime_ctrl_grin29();
std::unique_ptr<backend_runtime> runtime_ctrl_vbk();
std::unique_ptr<backend_runtime> runtime_ctrl_ae();
void redirect_nonce_output(backend_runtime *src, backend_runtime *dst);
int query_device_num();
// The register-only runtime of a chain, created on first use.
backend_runtime *get_fake_regio_runtime(int device_id);
