// vbk work packets and nonce replies: the 64-byte header becomes a work packet
// under a work slot, and a reply's slot leads back to the pool and job it answers.
#include <array>
#include <cstring>
#include <string>

#include "backend/crc.h"
#include "backend/packet_frame.h"
#include "backend/packets.h"
#include "core/log.h"

namespace
{

constexpr size_t VBK_HEADER_TAIL_AT = 36; // the header bytes an answer carries back
constexpr uint8_t VBK_NONCE_MARK = 0x80;  // byte 9 bit 7: a nonce, not a register value
constexpr unsigned VBK_CRC_BITS = 59;

// The header of the previous vbk work packed in the process, over all chains.
// The work generator packs, but so does every chain's send_work thread for
// works pushed asynchronously, hence the lock.
std::mutex last_header_lock;
std::array<uint8_t, 64> last_header{};

void warn_repeat_work(const work_vbk &w, uint8_t slot)
{
    bool repeat;
    {
        std::lock_guard<std::mutex> hold(last_header_lock);
        repeat = w.header == last_header;
        last_header = w.header;
    }
    if (!repeat)
        return;
    applog(LOG_LEVEL_WARNING, "found repeat work\n");
    char prefix[32];
    snprintf(prefix, sizeof prefix, "dump work wc %d:", slot);
    std::string line = prefix;
    append_spaced_hex(line, w.header);
    line += '\n';
    fputs(line.c_str(), stdout);
}

} // namespace

int work_2_packet_vbk(backend_runtime *rt, const void *work, uint8_t *packet)
{
    const auto &w = *static_cast<const work_vbk *>(work);
    work_id_table_vbk &table = *work_ids_vbk(rt);
    uint8_t slot;
    {
        std::lock_guard<std::mutex> hold(table.lock);
        slot = record_work_ids(table, w.pool_id, w.job_id);
        table.header[slot] = w.header;
        table.job_tag[slot] = w.job_tag;
        table.target_bits[slot] = w.target_bits;
    }
    warn_repeat_work(w, slot);
    seal_work_packet(packet, WORK_PAYLOAD_VBK, slot, w.header.data(), w.header.size());
    return 0;
}

int pakcet_2_nonce_vbk(backend_runtime *rt, const uint8_t *frame, void *ans, uint8_t *nonce_out,
                       uint32_t *chip_out)
{
    // Nonces come in the register-reply shape; only the mark tells them apart.
    if (frame[2] != NONCE_LEN_VBK || !(frame[9] & VBK_NONCE_MARK))
        return NONCE_REPLY_NOT_NONCE;

    auto &a = *static_cast<ans_vbk *>(ans);
    const uint8_t slot = frame[8];
    {
        work_id_table_vbk &table = *work_ids_vbk(rt);
        std::lock_guard<std::mutex> hold(table.lock);
        a.pool_id = table.pool_id[slot];
        a.job_id = table.job_id[slot];
        a.job_tag = table.job_tag[slot];
        memcpy(a.header_tail.data(), table.header[slot].data() + VBK_HEADER_TAIL_AT,
               a.header_tail.size());
    }
    a.nonce = load_be32(frame + 3);
    a.chip_diff = frame[7] & 0x7F;
    a.work_slot = slot;
    // The nonce's top byte is where the chip puts its address.
    const uint32_t chip = chip_index_of(rt, frame[3]);
    a.chip = chip;
    *chip_out = chip;

    const uint8_t computed = QX_CRC5(frame + 2, VBK_CRC_BITS);
    const uint8_t received = frame[9] & 0x1F;
    if (computed != received) {
        print_nonce_crc_error(computed, received);
        return NONCE_REPLY_BAD_CRC;
    }
    memcpy(nonce_out, &a.nonce, sizeof a.nonce);
    return NONCE_REPLY_OK;
}

int global_idx_init_vbk(backend_runtime *rt)
{
    return make_work_id_table<work_id_table_vbk>(rt);
}

int global_idx_free_vbk(backend_runtime *rt)
{
    return free_work_id_table(rt);
}
