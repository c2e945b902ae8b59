// The framing every algorithm's work packet and nonce reply shares: header,
// work slot, CRC-16 trailer, the reply checksum test and a reply's chip index.
#include "backend/packet_frame.h"

#include <cstring>

#include "backend/crc.h"
#include "backend/packets.h"

void seal_work_packet(uint8_t *packet, uint8_t payload_len, uint8_t slot, const uint8_t *payload,
                      size_t payload_bytes)
{
    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = 0x20;
    packet[3] = payload_len;
    packet[4] = slot;
    const size_t copied = payload_bytes < payload_len ? payload_bytes : payload_len;
    memcpy(packet + 5, payload, copied);
    memset(packet + 5 + copied, 0, payload_len - copied);
    const uint16_t crc = QX_CRC16(packet + 2, static_cast<size_t>(payload_len) + 3);
    packet[5 + payload_len] = static_cast<uint8_t>(crc >> 8);
    packet[6 + payload_len] = static_cast<uint8_t>(crc & 0xFF);
}

void print_nonce_crc_error(unsigned computed, unsigned received)
{
    printf("get nonce crc error calc value %04x expected value %04x\n", computed, received);
}

void append_spaced_hex(std::string &line, std::span<const uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    line.reserve(line.size() + 3 * bytes.size() + 1); // room for the line end
    for (uint8_t b : bytes) {
        line.push_back(digits[b >> 4]);
        line.push_back(digits[b & 15]);
        line.push_back(' ');
    }
}

bool nonce_crc16_ok(const uint8_t *frame, size_t crc_pos)
{
    // The checksum spans the bytes the length byte announces, while the
    // received value sits at the algorithm's fixed position.
    const size_t length = frame[2];
    const size_t covered = length >= 2 ? length - 2 : 0;
    const uint16_t computed = QX_CRC16(frame + 2, covered);
    const uint16_t received = static_cast<uint16_t>(frame[crc_pos] << 8 | frame[crc_pos + 1]);
    if (computed != received) {
        print_nonce_crc_error(computed, received);
        return false;
    }
    return true;
}

uint32_t chip_index_of(const backend_runtime *rt, uint8_t address)
{
    const uint32_t interval =
        static_cast<uint32_t>(rt->addr_interval.load(std::memory_order_relaxed));
    return interval != 0 ? address / interval : 0;
}

work_id_table *work_ids(backend_runtime *rt)
{
    return static_cast<work_id_table *>(rt->custom_data.get());
}

work_id_table_vbk *work_ids_vbk(backend_runtime *rt)
{
    return static_cast<work_id_table_vbk *>(rt->custom_data.get());
}

work_id_table_ae *work_ids_ae(backend_runtime *rt)
{
    return static_cast<work_id_table_ae *>(rt->custom_data.get());
}
