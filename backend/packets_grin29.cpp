// grin29 work packets and solution replies: a job becomes a work packet under a
// work slot, and a reply's slot leads back to the pool and job it answers.
#include <cstring>
#include <string>

#include "backend/packet_frame.h"
#include "backend/packets.h"

namespace
{

constexpr size_t GRIN29_SOLUTION_AT = 13;
constexpr size_t GRIN29_CRC_AT = 181;

void dump_work(const work_grin29 &w)
{
    // long long: long is 32 bits on the controller, the fields are 64.
    printf("grin29 dump work poolid %lld jobid %llu start_nonce %llu\n",
           static_cast<long long>(w.pool_id), static_cast<unsigned long long>(w.job_id),
           static_cast<unsigned long long>(w.start_nonce));
    // One write, so that another chain's dump cannot cut into the line.
    std::string line;
    append_spaced_hex(line, w.header);
    line += '\n';
    fputs(line.c_str(), stdout);
}

} // namespace

int work_2_packet_grin29(backend_runtime *rt, const void *work, uint8_t *packet)
{
    const auto &w = *static_cast<const work_grin29 *>(work);
    dump_work(w);

    work_id_table &table = *work_ids(rt);
    uint8_t slot;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        slot = record_work_ids(table, w.pool_id, w.job_id);
    }
    // The start nonce stays on the host: the chips get 8 zero bytes instead.
    seal_work_packet(packet, WORK_PAYLOAD_GRIN29, slot, w.header.data(), w.header.size());
    return 0;
}

int pakcet_2_nonce_grin29(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                          uint32_t *chip_out)
{
    if (frame[2] != NONCE_LEN_GRIN29)
        return NONCE_REPLY_NOT_NONCE;

    auto &a = *static_cast<ans_grin29 *>(ans);
    const uint8_t slot = frame[12];
    {
        work_id_table &table = *work_ids(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        a.pool_id = table.pool_id[slot];
        a.job_id = table.job_id[slot];
    }
    const uint64_t nonce = load_le64(frame + 3);
    a.nonce = nonce;
    memcpy(a.solution.data(), frame + GRIN29_SOLUTION_AT, a.solution.size());

    // The nonce's top byte is where the chip puts its address.
    const uint32_t chip = chip_index_of(rt, frame[10]);
    a.chip = chip;
    printf("asic %d nonce: %llx addrInterval %d\n", static_cast<int>(chip),
           static_cast<unsigned long long>(nonce), static_cast<int>(rt->addr_interval.load()));
    *chip_out = chip;

    if (!nonce_crc16_ok(frame, GRIN29_CRC_AT))
        return NONCE_REPLY_BAD_CRC;
    memcpy(nonce_out, &nonce, sizeof nonce);
    return NONCE_REPLY_OK;
}

int global_idx_init_grin29(backend_runtime *rt)
{
    return make_work_id_table<work_id_table>(rt);
}

int global_idx_free_grin29(backend_runtime *rt)
{
    return free_work_id_table(rt);
}
