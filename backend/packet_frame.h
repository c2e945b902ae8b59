// What the work packets and nonce replies of all algorithms share: the packet
// header, slot and CRC-16 trailer, the reply checksum test, the chip index of
// a reply, and the making of a work-id table. Used by the packets_<algo> files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "backend/runtime.h"
#include "common/general/byte_order.h"

// Writes 55 AA 20 P slot, then the payload (zero-padded up to P bytes), then
// the CRC-16 over bytes 2 .. 4 + P, high byte first. The packet holds P + 7
// bytes.
void seal_work_packet(uint8_t *packet, uint8_t payload_len, uint8_t slot, const uint8_t *payload,
                      size_t payload_bytes);

// Checks a CRC-16-protected nonce reply: the checksum over bytes 2 .. L - 1 (L
// being the length byte as received) against the high and low bytes at
// crc_pos and crc_pos + 1. A mismatch prints both values and returns false.
bool nonce_crc16_ok(const uint8_t *frame, size_t crc_pos);

// Prints the checksum mismatch of a nonce reply.
void print_nonce_crc_error(unsigned computed, unsigned received);

// Appends each byte as two lower-case hex digits and a space, the form of the
// header dumps on standard output.
void append_spaced_hex(std::string &line, std::span<const uint8_t> bytes);

// Chip index of a reply from chip address `address`: address / addr_interval
// as unsigned numbers. Before the set-up sequence the interval is -1, which
// puts every reply on chip 0; a zero interval is treated the same way.
uint32_t chip_index_of(const backend_runtime *rt, uint8_t address);

// Takes the table's next slot (255 wraps to 0) and records the work's ids
// in it; the caller holds the table's lock.
template <class Table> uint8_t record_work_ids(Table &table, uint64_t pool_id, int64_t job_id)
{
    const uint8_t slot = table.next_slot++;
    table.pool_id[slot] = pool_id;
    table.job_id[slot] = job_id;
    return slot;
}

// Stores a fresh zero-filled table in custom_data and reports its address.
template <class Table> int make_work_id_table(backend_runtime *rt)
{
    auto table = std::make_shared<Table>();
    printf("__custom_data init %p\n", static_cast<void *>(table.get()));
    rt->custom_data = std::move(table);
    return 0;
}

inline int free_work_id_table(backend_runtime *rt)
{
    rt->custom_data.reset();
    return 0;
}
