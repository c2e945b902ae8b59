// ae work packets and nonce replies: a job becomes a work packet under a work
// slot, and a reply's slot leads back to the pool and job it answers.
#include <cstring>

#include "backend/packet_frame.h"
#include "backend/packets.h"

namespace
{

constexpr size_t AE_RESULT_AT = 13;
constexpr size_t AE_CRC_AT = 181;

} // namespace

int work_2_packet_ae(backend_runtime *rt, const void *work, uint8_t *packet)
{
    const auto &w = *static_cast<const work_ae *>(work);
    work_id_table_ae &table = *work_ids_ae(rt);
    uint8_t slot;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        slot = record_work_ids(table, w.pool_id, w.job_id);
        table.header[slot] = w.header;
        table.target_bits[slot] = w.target_bits;
    }
    seal_work_packet(packet, WORK_PAYLOAD_AE, slot, w.header.data(), w.header.size());
    return 0;
}

int pakcet_2_nonce_ae(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                      uint32_t *chip_out)
{
    if (frame[2] != NONCE_LEN_AE)
        return NONCE_REPLY_NOT_NONCE;

    auto &a = *static_cast<ans_ae *>(ans);
    const uint8_t slot = frame[12];
    {
        work_id_table_ae &table = *work_ids_ae(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        a.pool_id = table.pool_id[slot];
        a.job_id = table.job_id[slot];
    }
    a.nonce = load_le32(frame + 3);
    memcpy(a.result_data.data(), frame + AE_RESULT_AT, a.result_data.size());
    a.chip_diff = frame[11] & 0x7F;
    a.work_slot = slot;
    // The nonce's low byte is where the chip puts its address.
    const uint32_t chip = chip_index_of(rt, frame[3]);
    a.chip = chip;
    *chip_out = chip;

    if (!nonce_crc16_ok(frame, AE_CRC_AT))
        return NONCE_REPLY_BAD_CRC;
    memcpy(nonce_out, &a.nonce, sizeof a.nonce);
    return NONCE_REPLY_OK;
}

int global_idx_init_ae(backend_runtime *rt)
{
    return make_work_id_table<work_id_table_ae>(rt);
}

int global_idx_free_ae(backend_runtime *rt)
{
    return free_work_id_table(rt);
}
