// Work packets and nonce replies of the four algorithms, and the per-chain
// work-id tables that tie the one-byte work slot a chip sees back to the pool
// and job it came from.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

struct backend_runtime;

inline constexpr int WORK_SLOTS = 256;

// pakcet_2_nonce results.
inline constexpr int NONCE_REPLY_OK = 0;
inline constexpr int NONCE_REPLY_NOT_NONCE = 1; // a register reply: goes to reg_queue
inline constexpr int NONCE_REPLY_BAD_CRC = 2;

// Work packet: 55 AA 20 P slot, P payload bytes, CRC-16 high byte first.
inline constexpr int WORK_PACKET_OVERHEAD = 7;
inline constexpr int WORK_PAYLOAD_GRIN29 = 246;
inline constexpr int WORK_PAYLOAD_BEAM = 40;
inline constexpr int WORK_PAYLOAD_VBK = 64;
inline constexpr int WORK_PAYLOAD_AE = 80;

// Length bytes (byte 2) of the nonce replies; a frame is L + 2 bytes.
inline constexpr uint8_t NONCE_LEN_GRIN29 = 0xB5;
inline constexpr uint8_t NONCE_LEN_BEAM = 0x75;
inline constexpr uint8_t NONCE_LEN_VBK = 0x08;
inline constexpr uint8_t NONCE_LEN_AE = 0xB5;

// The work-id tables (a runtime's custom_data). The pushing thread writes a
// slot while the chain's scanhash thread reads others, so every access holds
// the table's lock.
struct work_id_table {
    std::mutex lock;
    std::array<uint64_t, WORK_SLOTS> pool_id{};
    std::array<int64_t, WORK_SLOTS> job_id{};
    uint8_t next_slot = 0;
};

struct work_id_table_vbk {
    std::mutex lock;
    std::array<uint64_t, WORK_SLOTS> pool_id{};
    std::array<int64_t, WORK_SLOTS> job_id{};
    std::array<std::array<uint8_t, 64>, WORK_SLOTS> header{};
    std::array<uint32_t, WORK_SLOTS> job_tag{};
    std::array<uint32_t, WORK_SLOTS> target_bits{};
    uint8_t next_slot = 0;
};

struct work_id_table_ae {
    std::mutex lock;
    std::array<uint64_t, WORK_SLOTS> pool_id{};
    std::array<int64_t, WORK_SLOTS> job_id{};
    std::array<std::array<uint8_t, 80>, WORK_SLOTS> header{};
    std::array<uint32_t, WORK_SLOTS> target_bits{};
    uint8_t next_slot = 0;
};

// The table of a runtime made by the matching global_idx_init (grin29 and
// beam share the plain form); null before it.
work_id_table *work_ids(backend_runtime *rt);
work_id_table_vbk *work_ids_vbk(backend_runtime *rt);
work_id_table_ae *work_ids_ae(backend_runtime *rt);

int work_2_packet_grin29(backend_runtime *rt, const void *work, uint8_t *packet);
int work_2_packet_beam(backend_runtime *rt, const void *work, uint8_t *packet);
int work_2_packet_vbk(backend_runtime *rt, const void *work, uint8_t *packet);
int work_2_packet_ae(backend_runtime *rt, const void *work, uint8_t *packet);

int pakcet_2_nonce_grin29(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                          uint32_t *chip_out);
int pakcet_2_nonce_beam(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                        uint32_t *chip_out);
int pakcet_2_nonce_vbk(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                       uint32_t *chip_out);
int pakcet_2_nonce_ae(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                      uint32_t *chip_out);

int global_idx_init_grin29(backend_runtime *rt);
int global_idx_init_beam(backend_runtime *rt);
int global_idx_init_vbk(backend_runtime *rt);
int global_idx_init_ae(backend_runtime *rt);
int global_idx_free_grin29(backend_runtime *rt);
int global_idx_free_beam(backend_runtime *rt);
int global_idx_free_vbk(backend_runtime *rt);
int global_idx_free_ae(backend_runtime *rt);
