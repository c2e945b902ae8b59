// Tests of the chip line's checksums: known answers of CRC-5 and CRC-16,
// partial bytes, and the table against its polynomial.
#include "backend/crc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// ---- CRC-5 ----------------------------------------------------------------

struct crc5_case {
    const char *name;
    std::vector<uint8_t> bytes;
    unsigned bits;
    uint8_t expected;
};

class Crc5KnownAnswer : public ::testing::TestWithParam<crc5_case>
{
};

TEST_P(Crc5KnownAnswer, MatchesFrameChecksum)
{
    const crc5_case &c = GetParam();
    EXPECT_EQ(QX_CRC5(c.bytes.data(), c.bits), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, Crc5KnownAnswer,
    ::testing::Values(
        // Nothing fed: the register keeps its initial value.
        crc5_case{"empty", {0x00}, 0, 0x1F},
        // Chain inactive, 55 AA 53 05 00 00 03: CRC over bytes 2..5.
        crc5_case{"chain_inactive", {0x53, 0x05, 0x00, 0x00}, 32, 0x03},
        // Read register 0 of all chips, 55 AA 52 05 00 00 0A.
        crc5_case{"broadcast_read", {0x52, 0x05, 0x00, 0x00}, 32, 0x0A},
        crc5_case{"set_address_0x40", {0x40, 0x05, 0x40, 0x00}, 32, 0x1A},
        crc5_case{"write_reg_1c_all", {0x51, 0x09, 0x00, 0x1C, 0x00, 0x00, 0x00, 0xC1}, 64, 0x0A},
        // Chip register reply: 59 bits from the length byte; the low five
        // bits of the last byte are the checksum's own place.
        crc5_case{"chip_reply", {0x08, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x00}, 59, 0x17},
        crc5_case{"chip_reply_low_bits_ignored",
                  {0x08, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x1F},
                  59,
                  0x17},
        // Bit 7 of the last byte (a vbk nonce reply) is part of the 59 bits.
        crc5_case{"nonce_reply_bit7", {0x08, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x80}, 59, 0x03},
        // Core register reply: 67 bits, bit 6 of the last byte set.
        crc5_case{"core_reply", {0x09, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x40}, 67, 0x03}),
    [](const ::testing::TestParamInfo<crc5_case> &info) { return std::string(info.param.name); });

// The partial last byte feeds its top bits only: each of the three message
// bits of a reply's last byte changes the checksum, none of the other five
// does.
TEST(Crc5, PartialByteUsesTopBits)
{
    uint8_t frame[8] = {0x08, 0x12, 0x34, 0x56, 0x78, 0x40, 0x20, 0x00};
    const uint8_t base = QX_CRC5(frame, 59);
    for (int bit = 0; bit < 8; ++bit) {
        frame[7] = static_cast<uint8_t>(1u << bit);
        if (bit >= 5)
            EXPECT_NE(QX_CRC5(frame, 59), base) << "bit " << bit;
        else
            EXPECT_EQ(QX_CRC5(frame, 59), base) << "bit " << bit;
    }
}

// A well-formed register reply carries its checksum right after the 59 (67)
// message bits, so feeding all 64 (72) bits leaves a zero register: the
// check a receiver can make without splitting the last byte.
TEST(Crc5, ReplyWithItsChecksumLeavesZero)
{
    struct reply {
        std::vector<uint8_t> body; // from the length byte to the last byte
        unsigned message_bits;
    };
    const reply replies[] = {
        {{0x08, 0xDE, 0xAD, 0xBE, 0xEF, 0x80, 0x00, 0x00}, 59},
        {{0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x80}, 59},
        {{0x09, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 0xC0, 0x01, 0x40}, 67},
    };
    for (const reply &r : replies) {
        std::vector<uint8_t> frame = r.body;
        frame.back() =
            static_cast<uint8_t>((frame.back() & 0xE0u) | QX_CRC5(frame.data(), r.message_bits));
        EXPECT_EQ(QX_CRC5(frame.data(), r.message_bits + 5), 0);
        frame[1] ^= 0x10; // one flipped value bit is caught
        EXPECT_NE(QX_CRC5(frame.data(), r.message_bits + 5), 0);
    }
}

// Only the bits counted are read: bytes past the last one may be anything.
TEST(Crc5, ReadsNoBitsBeyondCount)
{
    const uint8_t a[] = {0x53, 0x05, 0x00, 0x00, 0x00, 0x00};
    const uint8_t b[] = {0x53, 0x05, 0x00, 0x00, 0xFF, 0xFF};
    for (unsigned bits = 0; bits <= 32; ++bits)
        EXPECT_EQ(QX_CRC5(a, bits), QX_CRC5(b, bits)) << bits;
}

// ---- CRC-16/CCITT-FALSE ---------------------------------------------------

TEST(Crc16, TableIsThePolynomial)
{
    for (unsigned i = 0; i < 256; ++i) {
        unsigned reg = i << 8;
        for (int k = 0; k < 8; ++k)
            reg = (reg & 0x8000u) ? (reg << 1) ^ 0x1021u : reg << 1;
        EXPECT_EQ(crc_itu_t_table[i], static_cast<uint16_t>(reg)) << "entry " << i;
    }
}

struct crc16_case {
    const char *name;
    std::string text;
    uint16_t initial;
    uint16_t expected;
};

class Crc16KnownAnswer : public ::testing::TestWithParam<crc16_case>
{
};

TEST_P(Crc16KnownAnswer, WithKey)
{
    const crc16_case &c = GetParam();
    auto *data = reinterpret_cast<const uint8_t *>(c.text.data());
    EXPECT_EQ(QX_CRC16_WITH_KEY(data, c.text.size(), c.initial), c.expected);
    if (c.initial == 0xFFFF) {
        EXPECT_EQ(QX_CRC16(data, c.text.size()), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CheckValues, Crc16KnownAnswer,
    ::testing::Values(crc16_case{"ccitt_false_check", "123456789", 0xFFFF, 0x29B1},
                      // The same polynomial from a zero register.
                      crc16_case{"zero_initial_check", "123456789", 0x0000, 0x31C3},
                      crc16_case{"empty_keeps_initial", "", 0xFFFF, 0xFFFF},
                      crc16_case{"empty_keeps_key", "", 0x1234, 0x1234},
                      crc16_case{"single_A", "A", 0xFFFF, 0xB915}),
    [](const ::testing::TestParamInfo<crc16_case> &info) { return std::string(info.param.name); });

// The key form continues a checksum: a packet may be summed in pieces.
TEST(Crc16, KeyContinuesAnEarlierChecksum)
{
    std::vector<uint8_t> packet(253);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<uint8_t>(i * 37 + 11);
    const uint16_t whole = QX_CRC16(packet.data(), packet.size());
    for (size_t split : {size_t{0}, size_t{1}, size_t{100}, size_t{252}, size_t{253}}) {
        uint16_t head = QX_CRC16(packet.data(), split);
        EXPECT_EQ(QX_CRC16_WITH_KEY(packet.data() + split, packet.size() - split, head), whole)
            << "split at " << split;
    }
}

} // namespace
