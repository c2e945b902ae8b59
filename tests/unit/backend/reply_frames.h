// Chains with their work-id tables, and the reply frames the chips send, for
// the packet and check tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "backend/crc.h"
#include "backend/runtime.h"

// A runtime copied from a template with its work-id table, as a chain has it
// after backend_init_base (the packet code needs nothing else).
struct table_chain {
    backend_runtime rt;

    explicit table_chain(const backend_template &t, int32_t addr_interval = -1) : rt(t)
    {
        rt.addr_interval = addr_interval;
        ::testing::internal::CaptureStdout(); // the table's address line
        rt.global_idx_init(&rt);
        ::testing::internal::GetCapturedStdout();
    }
    ~table_chain() { rt.global_idx_free(&rt); }

    std::vector<uint8_t> pack(const void *work)
    {
        std::vector<uint8_t> packet(static_cast<size_t>(rt.work_packet_size));
        rt.work_2_packet(&rt, work, packet.data());
        return packet;
    }
};

// The scanhash thread assembles frames in a 512-byte buffer.
inline std::vector<uint8_t> frame_buffer(uint8_t length_byte)
{
    std::vector<uint8_t> f(512, 0);
    f[0] = 0xAA;
    f[1] = 0x55;
    f[2] = length_byte;
    return f;
}

// CRC-16 over bytes 2 .. L - 1, stored high byte first at crc_pos.
inline void seal_crc16(std::vector<uint8_t> &f, size_t crc_pos)
{
    const uint16_t crc = QX_CRC16(f.data() + 2, f[2] - 2u);
    f[crc_pos] = static_cast<uint8_t>(crc >> 8);
    f[crc_pos + 1] = static_cast<uint8_t>(crc);
}

inline void put_le(std::vector<uint8_t> &f, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> grin29_reply(uint64_t nonce, uint8_t slot, uint8_t fill)
{
    auto f = frame_buffer(0xB5);
    put_le(f, 3, nonce, 8);
    f[12] = slot;
    for (size_t i = 0; i < 168; ++i)
        f[13 + i] = static_cast<uint8_t>(fill + i);
    seal_crc16(f, 181);
    return f;
}

inline std::vector<uint8_t> beam_reply(uint64_t nonce, uint8_t slot, uint8_t fill)
{
    auto f = frame_buffer(0x75);
    put_le(f, 3, nonce, 8);
    f[12] = slot;
    for (size_t i = 0; i < 104; ++i)
        f[13 + i] = static_cast<uint8_t>(fill + i);
    seal_crc16(f, 117);
    return f;
}

inline std::vector<uint8_t> ae_reply(uint32_t nonce, uint8_t chip_diff, uint8_t slot,
                                     const uint8_t *result_data)
{
    auto f = frame_buffer(0xB5);
    put_le(f, 3, nonce, 4);
    f[11] = chip_diff;
    f[12] = slot;
    memcpy(f.data() + 13, result_data, 168);
    seal_crc16(f, 181);
    return f;
}

// vbk nonces come in the register-reply shape, marked by byte 9 bit 7.
inline std::vector<uint8_t> vbk_reply(uint32_t nonce, uint8_t chip_diff, uint8_t slot,
                                      bool nonce_mark = true)
{
    auto f = frame_buffer(0x08);
    f[3] = static_cast<uint8_t>(nonce >> 24);
    f[4] = static_cast<uint8_t>(nonce >> 16);
    f[5] = static_cast<uint8_t>(nonce >> 8);
    f[6] = static_cast<uint8_t>(nonce);
    f[7] = chip_diff;
    f[8] = slot;
    f[9] = nonce_mark ? 0x80 : 0x00;
    f[9] |= QX_CRC5(f.data() + 2, 59);
    return f;
}

// A chip register reply: AA 55 08, value bytes, chip address, register.
inline std::vector<uint8_t> chip_register_reply(uint32_t value, uint8_t chip_addr, uint8_t reg)
{
    auto f = frame_buffer(0x08);
    put_le(f, 3, value, 4);
    f[7] = chip_addr;
    f[8] = reg;
    f[9] = QX_CRC5(f.data() + 2, 59);
    return f;
}
