// Known answers for the emulator's own definitions of the chip line and the
// register window, from the hardware's published values: checksum check
// values and example frames, vBlake digests, register numbers, link rows
// and link speed codes. Nothing here comes from the daemon.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "sim/regmap.h"
#include "sim/sim_crc.h"
#include "sim/sim_vblake.h"
#include "sim/wire.h"
#include "sim/work.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Steps three characters at a time, two hex digits and one separator, so "55 aa 53" gives three
// bytes. Pairs must be split by exactly one character; the last needs none after it, and an empty
// string gives no bytes.
bytes from_hex(const std::string &hex)
{
    bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(SimWire, Crc5OfExampleFrames)
{
    struct example {
        const char *frame; // a whole command frame; its last byte is the CRC-5
    };
    for (const example &e : {example{"55 aa 53 05 00 00 03"}, example{"55 aa 52 05 00 00 0a"}}) {
        bytes f = from_hex(e.frame);
        // sim_crc5 counts bits, not bytes. The length byte f[3] counts from the command byte
        // through the CRC, so for 55 aa 53 05 00 00 03 it is (5 - 1) * 8 = 32 bits: 53 05 00 00,
        // without the two leading bytes and the CRC itself.
        EXPECT_EQ(sim_crc5(f.data() + 2, (f[3] - 1u) * 8u), f.back()) << e.frame;
    }
    const uint8_t any = 0xA5;
    EXPECT_EQ(sim_crc5(&any, 0), 0x1F); // no bits: the register as it starts
    // Bits past the count do not count: 59 bits of a reply ignore the rest.
    bytes a = {0x08, 1, 2, 3, 4, 5, 6, 0x00};
    // 59 bits are seven whole bytes and the top three bits of the eighth. 0x1F sets just the five
    // bits below those, so both CRCs must agree.
    bytes b = {0x08, 1, 2, 3, 4, 5, 6, 0x1F};
    EXPECT_EQ(sim_crc5(a.data(), 59), sim_crc5(b.data(), 59));
    // 0x20 is the lowest of the three counted bits, the 59th, so this change must show.
    b[7] = 0x20;
    EXPECT_NE(sim_crc5(a.data(), 59), sim_crc5(b.data(), 59));
}

TEST(SimWire, Crc16CheckValue)
{
    const std::string digits = "123456789";
    // Unlike sim_crc5, the count here is in bytes: nine digits, nine bytes.
    EXPECT_EQ(sim_crc16(reinterpret_cast<const uint8_t *>(digits.data()), digits.size()), 0x29B1);
    // With a null pointer and no bytes nothing may be read, and the starting value comes back.
    EXPECT_EQ(sim_crc16(nullptr, 0), 0xFFFF);
}

TEST(SimWire, VblakeKnownAnswers)
{
    struct example {
        bytes in;
        const char *digest;
    };
    bytes counting(64);
    for (size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<uint8_t>(i);
    // The examples hold copies of their inputs, so counting has to be filled before this point.
    const example examples[] = {
        {bytes(64, 0), "23 5f ce 01 d9 43 42 61 18 8e 04 6a e9 7a ca 9e dc 85 30 ae 04 2b 58 6c"},
        {counting, "da 36 9b b7 77 6c f9 e2 ac 4f 27 a6 fe b1 70 95 38 01 47 57 e9 44 e0 62"},
    };
    for (const example &e : examples) {
        uint8_t out[SIM_VBLAKE_OUT];
        sim_vblake(out, e.in.data());
        // Comparing vectors also compares lengths, so this fails as well if SIM_VBLAKE_OUT is not
        // the 24 bytes of the listed digests.
        EXPECT_EQ(bytes(out, out + SIM_VBLAKE_OUT), from_hex(e.digest));
    }
    // A one-bit change in the last byte (where the nonce goes) moves the digest.
    bytes flipped = counting;
    flipped[63] ^= 0x01;
    uint8_t x[SIM_VBLAKE_OUT], y[SIM_VBLAKE_OUT];
    sim_vblake(x, counting.data());
    sim_vblake(y, flipped.data());
    EXPECT_NE(bytes(x, x + SIM_VBLAKE_OUT), bytes(y, y + SIM_VBLAKE_OUT));
}

TEST(SimWire, LeadingZeroBitsOfTheFirstEightBytes)
{
    struct example {
        bytes hash;
        int depth;
    };
    // Bits are counted from the top of byte 0: 00 00 00 01 gives 24 + 7 = 31, and 00 40 gives 8 +
    // 1 = 9. Eight zero bytes give the maximum, 64.
    const example examples[] = {
        {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 31},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0x00, 0x40, 0, 0, 0, 0, 0, 0}, 9},
        {bytes(8, 0), 64},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}, 64}, // a ninth byte does not count
    };
    for (const example &e : examples)
        EXPECT_EQ(sim_leading_zero_bits(e.hash.data()), e.depth);
}

TEST(SimWire, CommandBytesAndFrameLengths)
{
    struct command {
        uint8_t code;
        uint8_t one, all; // command byte to one chip, to all (0: none)
        size_t frame_bytes;
    };
    // Where a command has both forms they differ by 0x10, as in 0x41 and 0x51. Setting an address
    // exists only for one chip, and the inactive command only for all.
    const command commands[] = {
        {WIRE_SET_ADDR, 0x40, 0, 7},       {WIRE_WRITE_CHIP, 0x41, 0x51, 11},
        {WIRE_READ_CHIP, 0x42, 0x52, 7},   {WIRE_INACTIVE, 0, 0x53, 7},
        {WIRE_WRITE_CORE, 0x44, 0x54, 12}, {WIRE_READ_CORE, 0x45, 0x55, 8},
    };
    for (const command &c : commands) {
        // A 0 in the table means the form does not exist, so there is no command byte to compare.
        if (c.one) {
            EXPECT_EQ(WIRE_CMD_TYPE | c.code, c.one);
        }
        if (c.all) {
            EXPECT_EQ(WIRE_CMD_TYPE | WIRE_CMD_TO_ALL | c.code, c.all);
        }
        // The length table leaves out the two leading bytes 55 aa, hence + 2. The code is printed
        // as an int because a uint8_t would come out as a character.
        EXPECT_EQ(WIRE_CMD_LENGTH[c.code] + 2u, c.frame_bytes) << int(c.code);
    }
    // Work packets and nonce replies of the four algorithms.
    EXPECT_EQ(WIRE_WORK_P_GRIN29 + WIRE_WORK_OVERHEAD, 253u);
    EXPECT_EQ(WIRE_WORK_P_BEAM + WIRE_WORK_OVERHEAD, 47u);
    EXPECT_EQ(WIRE_WORK_P_VBK + WIRE_WORK_OVERHEAD, 71u);
    EXPECT_EQ(WIRE_WORK_P_AE + WIRE_WORK_OVERHEAD, 87u);
    // The L values are what byte 2 of the reply carries: 183 - 2 = 181, the 0xB5 that
    // NonceReplyLayouts expects, and for beam 119 - 2 = 117, or 0x75.
    EXPECT_EQ(WIRE_NONCE_L_GRIN29 + 2u, 183u);
    EXPECT_EQ(WIRE_NONCE_L_AE + 2u, 183u);
    EXPECT_EQ(WIRE_NONCE_L_BEAM + 2u, 119u);
    EXPECT_EQ(WIRE_NONCE_L_VBK + 2u, 10u);
    EXPECT_EQ(WIRE_CHIP_REPLY_BYTES, WIRE_CHIP_REPLY_L + 2u);
    EXPECT_EQ(WIRE_CORE_REPLY_BYTES, WIRE_CORE_REPLY_L + 2u);
    // 59 and 67 bits: every byte from the length byte on, and the top three
    // bits of the last.
    EXPECT_EQ(WIRE_CHIP_REPLY_CRC_BITS, (WIRE_CHIP_REPLY_BYTES - 3) * 8 + 3);
    // For 67 bits the reply is 11 bytes: (11 - 3) * 8 + 3. The 3 taken off are the two leading
    // bytes and the last one, whose low five bits are left for the CRC.
    EXPECT_EQ(WIRE_CORE_REPLY_CRC_BITS, (WIRE_CORE_REPLY_BYTES - 3) * 8 + 3);
}

// The reply frames the emulated chips build, byte by byte.
TEST(SimWire, NonceReplyLayouts)
{
    sim_answer answer;
    // Each byte of the nonce differs, so a wrong byte order or a dropped byte shows in the frame.
    answer.nonce = 0x0102030405060708ull;
    answer.data.assign(168, 0x5A);
    struct example {
        const sim_algo *algo;
        size_t length;
    };
    for (const example &e : {example{&sim_algo_grin29, 183}, example{&sim_algo_ae, 183}}) {
        bytes f;
        e.algo->reply(0x21, 0x40, answer, 33, &f);
        // ASSERT, because the checks below index up to the last byte of the frame.
        ASSERT_EQ(f.size(), e.length) << e.algo->name;
        EXPECT_EQ(bytes(f.begin(), f.begin() + 3), (bytes{0xAA, 0x55, 0xB5}));
        EXPECT_EQ(f[3], 0x08) << "nonce least significant byte first";
        EXPECT_EQ(f[12], 0x21) << "work slot";
        EXPECT_EQ(f[13], 0x5A);
        EXPECT_EQ(f[180], 0x5A);
        // The CRC covers bytes 2 to 180, from the length byte through the 168 data bytes that
        // start at 13, and is stored high byte first.
        uint16_t crc = sim_crc16(f.data() + 2, 179);
        EXPECT_EQ(f[181], crc >> 8);
        EXPECT_EQ(f[182], crc & 0xFF);
    }
    bytes ae;
    sim_algo_ae.reply(0x21, 0x40, answer, 33, &ae);
    // ae carries only the low 32 bits of the nonce; the four bytes after them stay zero although
    // the answer's upper half is not.
    EXPECT_EQ(bytes(ae.begin() + 3, ae.begin() + 11), (bytes{8, 7, 6, 5, 0, 0, 0, 0}));
    EXPECT_EQ(ae[11], 33) << "claimed depth";
    bytes grin29;
    sim_algo_grin29.reply(0x21, 0x40, answer, 33, &grin29);
    // grin29 carries all eight nonce bytes. Byte 11, where ae puts the depth, is 0 even though 33
    // was passed in.
    EXPECT_EQ(bytes(grin29.begin() + 3, grin29.begin() + 12), (bytes{8, 7, 6, 5, 4, 3, 2, 1, 0}));

    // beam has 104 data bytes, so they end at byte 116 and the CRC sits at 117 and 118.
    answer.data.assign(104, 0x5A);
    bytes beam;
    sim_algo_beam.reply(0x22, 0x40, answer, 0, &beam);
    ASSERT_EQ(beam.size(), 119u);
    EXPECT_EQ(beam[2], 0x75);
    EXPECT_EQ(beam[12], 0x22);
    uint16_t crc = sim_crc16(beam.data() + 2, 115);
    EXPECT_EQ(beam[117], crc >> 8);
    EXPECT_EQ(beam[118], crc & 0xFF);

    answer.nonce = 0x80A1B2C3;
    bytes vbk;
    sim_algo_vbk.reply(0x23, 0x80, answer, 29, &vbk);
    ASSERT_EQ(vbk.size(), 10u);
    EXPECT_EQ(bytes(vbk.begin(), vbk.begin() + 9),
              (bytes{0xAA, 0x55, 0x08, 0x80, 0xA1, 0xB2, 0xC3, 29, 0x23}))
        << "nonce most significant byte first, the chip address in front";
    EXPECT_EQ(vbk[9] & 0xE0, 0x80) << "nonce mark";
    // The 59 bits include the three mark bits at the top of byte 9, so the mark has to be in place
    // before the CRC is computed.
    EXPECT_EQ(vbk[9] & 0x1F, sim_crc5(vbk.data() + 2, 59));
}

TEST(SimRegmap, LogicalRegistersOfBothFamilies)
{
    struct row {
        uint32_t logical, q3, q5; // q5 0: no register on Q5
    };
    // The rows sit around the jumps in the maps: logical 4 is word 4, but 5 is word 6. The
    // families differ at 16 (word 32 on Q3, 16 on Q5) and where Q5 has no register, as at 72.
    // Logical 164 is read too, so both maps need at least 165 entries.
    const row rows[] = {
        {0, 0, 0},     {1, 1, 1},      {2, 2, 2},      {3, 3, 3},      {4, 4, 4},
        {5, 6, 6},     {11, 12, 12},   {12, 13, 13},   {14, 15, 15},   {15, 16, 16},
        {16, 32, 16},  {17, 32, 32},   {18, 33, 33},   {23, 38, 38},   {24, 0, 0},
        {25, 48, 48},  {26, 49, 49},   {27, 60, 60},   {28, 62, 62},   {32, 66, 66},
        {33, 68, 68},  {38, 73, 73},   {39, 76, 76},   {41, 78, 78},   {42, 80, 80},
        {43, 96, 96},  {66, 119, 119}, {67, 124, 124}, {71, 128, 128}, {72, 129, 0},
        {73, 130, 0},  {74, 132, 132}, {93, 151, 151}, {94, 152, 0},   {101, 159, 0},
        {102, 164, 0}, {109, 171, 0},  {110, 0, 0},    {164, 0, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(sim_q3_map[r.logical], r.q3) << "Q3 logical " << r.logical;
        EXPECT_EQ(sim_q5_map[r.logical], r.q5) << "Q5 logical " << r.logical;
    }
    EXPECT_EQ(SIM_REG_PLUG, 2u);
    EXPECT_EQ(SIM_REG_I2C, 11u);
    EXPECT_EQ(SIM_REG_CHAIN_RESET, 12u);
    EXPECT_EQ(SIM_REG_LINK_SPEED, 14u);
    EXPECT_EQ(SIM_REG_FPGA_RESET, 17u);
    EXPECT_EQ(SIM_REG_PWM, 18u);
    EXPECT_EQ(SIM_WINDOW_WORDS * 4, 4608u);
    // Checks the whole Q3 map, not just the rows above: each word must lie inside the window of
    // 4608 / 4 = 1152 words.
    for (uint32_t word : sim_q3_map)
        EXPECT_LT(word, SIM_WINDOW_WORDS);
}

TEST(SimRegmap, RegistersOfEveryLink)
{
    // free space register and shift, tx control, tx data, receive count
    // register and shift, rx control, rx data
    const sim_link_regs rows[SIM_LINKS] = {
        {43, 24, 47, 48, 67, 16, 74, 75},   {43, 16, 49, 50, 67, 0, 76, 77},
        {43, 8, 51, 52, 68, 16, 78, 79},    {43, 0, 53, 54, 68, 0, 80, 81},
        {44, 24, 55, 56, 69, 16, 82, 83},   {44, 16, 57, 58, 69, 0, 84, 85},
        {44, 8, 59, 60, 70, 16, 86, 87},    {44, 0, 61, 62, 70, 0, 88, 89},
        {45, 24, 63, 64, 71, 16, 90, 91},   {45, 16, 65, 66, 71, 0, 92, 93},
        {45, 8, 94, 95, 72, 16, 102, 103},  {45, 0, 96, 97, 72, 0, 104, 105},
        {46, 24, 98, 99, 73, 16, 106, 107}, {46, 16, 100, 101, 73, 0, 108, 109},
    };
    // Four links share a free space register, eight bits each, and two share a receive count
    // register, sixteen bits each, the lower link in the higher bits. Link 13 thus has 43 + 13 / 4
    // = 46 with shift 16, and 67 + 13 / 2 = 73 with shift 0. The control and data pairs rise by
    // two per link but jump at link 10, from 65 to 94 and from 92 to 102.
    for (int link = 0; link < SIM_LINKS; ++link) {
        const sim_link_regs got = sim_link_regs_of(link);
        const sim_link_regs &want = rows[link];
        EXPECT_EQ(got.free_space_reg, want.free_space_reg) << link;
        EXPECT_EQ(got.free_space_shift, want.free_space_shift) << link;
        EXPECT_EQ(got.tx_control, want.tx_control) << link;
        EXPECT_EQ(got.tx_data, want.tx_data) << link;
        EXPECT_EQ(got.rx_count_reg, want.rx_count_reg) << link;
        EXPECT_EQ(got.rx_count_shift, want.rx_count_shift) << link;
        EXPECT_EQ(got.rx_control, want.rx_control) << link;
        EXPECT_EQ(got.rx_data, want.rx_data) << link;
    }
}

TEST(SimRegmap, LinkSpeedCodes)
{
    struct row {
        uint32_t baud, code;
    };
    // Codes do not follow the order of speeds: 2 is 921600 but 3 is 6250000. They also have a gap,
    // and code 7 below falls in it.
    const row rows[] = {{3125000, 0},  {1562500, 1},  {921600, 2}, {6250000, 3},
                        {12500000, 4}, {25000000, 5}, {460800, 6}, {115200, 26}};
    for (const row &r : rows) {
        EXPECT_EQ(sim_baud_of_code(r.code), r.baud) << r.code;
        EXPECT_TRUE(sim_baud_known(r.baud));
    }
    EXPECT_EQ(sim_baud_of_code(7), SIM_BAUD_OTHER);
    EXPECT_FALSE(sim_baud_known(9600));
}

TEST(SimRegmap, ChipLinkSpeedRegister)
{
    struct row {
        uint32_t misc, baud;
    };
    // With 0xC1 in the low byte, the second byte is the code from LinkSpeedCodes: 0x1AC1 holds
    // 0x1A = 26, which is 115200. With code 0, clearing bit 7 doubles 3125000 to 6250000, and
    // clearing bit 6 as well doubles it again. Bit 0 must not change the result.
    const row rows[] = {
        {0x1AC1, 115200},
        {0x06C1, 460800},
        {0x02C1, 921600},
        {0x01C1, 1562500},
        {0x00C1, 3125000},
        {0x0041, 6250000},
        {0x0001, 12500000},
        // the flash update mode's values, bit 0 clear
        {0x1AC0, 115200},
        {0x00C0, 3125000},
        {0x0040, 6250000},
        {0x0000, 12500000},
    };
    for (const row &r : rows)
        EXPECT_EQ(sim_chip_baud_of_misc(r.misc), r.baud) << std::hex << r.misc;
}

} // namespace
