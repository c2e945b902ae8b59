// What an emulated chip does with a work packet, per algorithm, and the reply
// frame it sends back.
#include "sim/work.h"

#include "sim/sim_crc.h"
#include "sim/wire.h"

int sim_leading_zero_bits(const uint8_t *hash)
{
    // Byte 0 is the most significant, so 00 10 gives 8 * 1 + (7 - 4) = 11.
    for (int i = 0; i < 8; ++i)
        for (int bit = 7; bit >= 0; --bit)
            if (hash[i] >> bit & 1)
                return 8 * i + (7 - bit);
    return 64;
}

const sim_algo *sim_algo_for_payload(uint8_t payload_len)
{
    // The four payload lengths differ, so the order of the table does not matter.
    for (const sim_algo *algo : {&sim_algo_grin29, &sim_algo_beam, &sim_algo_vbk, &sim_algo_ae})
        if (algo->payload_len == payload_len)
            return algo;
    return nullptr;
}

void sim_append_crc16(std::vector<uint8_t> *frame)
{
    // The two preamble bytes stay outside the CRC; a frame shorter than two bytes would wrap the
    // length.
    uint16_t crc = sim_crc16(frame->data() + 2, frame->size() - 2);
    frame->push_back(static_cast<uint8_t>(crc >> 8));
    frame->push_back(static_cast<uint8_t>(crc));
}

void sim_solution_reply(uint8_t length_byte, uint8_t slot, const sim_answer &answer,
                        std::vector<uint8_t> *frame)
{
    *frame = {WIRE_CHIP_0, WIRE_CHIP_1, length_byte};
    for (int i = 0; i < 8; ++i)
        frame->push_back(static_cast<uint8_t>(answer.nonce >> (8 * i)));
    // Fills byte 11, so that the slot lands at WIRE_NONCE_SLOT_AT (12) and the data at 13.
    frame->push_back(0);
    frame->push_back(slot);
    // The length byte is not derived from this size, so they must agree: beam's 13 + 104 + 2 CRC
    // bytes make 119, which is 0x75 + 2.
    frame->insert(frame->end(), answer.data.begin(), answer.data.end());
    sim_append_crc16(frame);
}
