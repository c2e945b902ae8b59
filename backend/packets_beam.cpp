// beam work packets and solution replies: a job becomes a work packet under a
// work slot, and a reply's slot leads back to the pool and job it answers.
#include <cstring>

#include "backend/packet_frame.h"
#include "backend/packets.h"

namespace
{

constexpr size_t BEAM_SOLUTION_AT = 13;
constexpr size_t BEAM_CRC_AT = 117;

} // namespace

int work_2_packet_beam(backend_runtime *rt, const void *work, uint8_t *packet)
{
    const auto &w = *static_cast<const work_beam *>(work);
    work_id_table &table = *work_ids(rt);
    uint8_t slot;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        slot = record_work_ids(table, w.pool_id, w.job_id);
    }
    // The extra job bytes stay on the host: the chips get 8 zero bytes.
    seal_work_packet(packet, WORK_PAYLOAD_BEAM, slot, w.header.data(), w.header.size());
    return 0;
}

int pakcet_2_nonce_beam(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                        uint32_t * /*chip_out: beam replies carry no chip address*/)
{
    // Register replies share the line with the solutions; without this test
    // none would reach reg_queue and no register read could work on a beam
    // chain, the start-up speed detection included.
    if (frame[2] != NONCE_LEN_BEAM)
        return NONCE_REPLY_NOT_NONCE;

    printf("pakcet_2_nonce_beam:\n");
    auto &a = *static_cast<ans_beam *>(ans);
    const uint8_t slot = frame[12];
    {
        work_id_table &table = *work_ids(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        a.pool_id = table.pool_id[slot];
        a.job_id = table.job_id[slot];
    }
    const uint64_t nonce = load_le64(frame + 3);
    a.nonce = nonce;
    memcpy(a.solution.data(), frame + BEAM_SOLUTION_AT, a.solution.size());

    if (!nonce_crc16_ok(frame, BEAM_CRC_AT))
        return NONCE_REPLY_BAD_CRC;
    memcpy(nonce_out, &nonce, sizeof nonce);
    return NONCE_REPLY_OK;
}

int global_idx_init_beam(backend_runtime *rt)
{
    return make_work_id_table<work_id_table>(rt);
}

int global_idx_free_beam(backend_runtime *rt)
{
    return free_work_id_table(rt);
}
