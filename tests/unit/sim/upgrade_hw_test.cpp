// The emulated chips' flash update mode and the boards' PIC controllers,
// driven directly on a board (no bus): update mode, protection, erase with
// its status bit, page frames, the header page check in both counting
// forms, reboots, and the PIC's DC-DC converter and watchdog.
#include <gtest/gtest.h>

#include "sim/board.h"

namespace
{

using bytes = std::vector<uint8_t>;

// CRC-16, polynomial 0x1021, from 0xFFFF, as written in the test.
uint16_t crc16(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF)
{
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bytes page_frame(const bytes &data)
{
    bytes f(263, 0);
    f[0] = 0x55;
    f[1] = 0xAA;
    f[2] = 0xE0;
    std::copy(data.begin(), data.end(), f.begin() + 5);
    const uint16_t crc = crc16(f.data() + 2, 259);
    f[261] = static_cast<uint8_t>(crc >> 8);
    f[262] = static_cast<uint8_t>(crc);
    return f;
}

bytes header(uint32_t pages, uint16_t crc)
{
    bytes h(256, 0xFF);
    h[0] = static_cast<uint8_t>(pages >> 24);
    h[1] = static_cast<uint8_t>(pages >> 16);
    h[2] = static_cast<uint8_t>(pages >> 8);
    h[3] = static_cast<uint8_t>(pages);
    h[4] = static_cast<uint8_t>(crc >> 8);
    h[5] = static_cast<uint8_t>(crc);
    return h;
}

class UpgradeHw : public testing::Test
{
  protected:
    std::unique_ptr<sim_board> board;
    sim_chip *chip = nullptr;

    void SetUp() override
    {
        sim_options opt;
        opt.timing = false;
        opt.slots = {0};
        opt.chips = 2;
        board = board_create(opt);
        chip = &board->links[0].chain->chips[0];
    }

    void write(sim_chip &c, uint8_t reg, uint32_t value) { chip_write_reg(*board, c, reg, value); }
    void page(sim_chip &c, const bytes &data)
    {
        flash_take_page(*board, c, page_frame(data).data());
    }
    void ready_to_write(sim_chip &c)
    {
        write(c, 0xFC, 0xAA000000);
        write(c, 0xFC, 0xF0000001);
        write(c, 0xFC, 0xF1000000 | 1); // sector 0, one sector
        board_advance(*board, board_now(*board));
    }
    // Writes content pages from page 1 and the header at page 0; returns the
    // CRC status.
    uint32_t write_image(sim_chip &c, const std::vector<bytes> &pages, uint32_t counted,
                         uint32_t crc_count)
    {
        write(c, 0xF4, 1);
        uint8_t n[4] = {static_cast<uint8_t>(crc_count >> 24),
                        static_cast<uint8_t>(crc_count >> 16), static_cast<uint8_t>(crc_count >> 8),
                        static_cast<uint8_t>(crc_count)};
        uint16_t crc = crc16(n, 4);
        for (const bytes &p : pages) {
            page(c, p);
            crc = crc16(p.data(), 256, crc);
        }
        write(c, 0xF4, 0);
        page(c, header(counted, crc));
        return chip_read_reg(c, 0x34);
    }
};

TEST_F(UpgradeHw, UpdateModeAnswersByPosition)
{
    for (sim_chip &c : board->links[0].chain->chips)
        write(c, 0xFC, 0xAA000000);
    EXPECT_EQ(chip_read_reg(board->links[0].chain->chips[0], 0xFC) & 0xFF, 0x80u);
    EXPECT_EQ(chip_read_reg(board->links[0].chain->chips[1], 0xFC) & 0xFF, 0x00u);
    EXPECT_TRUE(chip->flash.update_mode);
    EXPECT_TRUE(chip->flash.protect);
}

TEST_F(UpgradeHw, EraseSetsItsDoneBitAndAStuckEraseNever)
{
    write(*chip, 0xFC, 0xAA000000);
    write(*chip, 0xFC, 0xF1000000 | 1); // protected: refused
    EXPECT_EQ(chip->flash.count.erases, 0u);
    write(*chip, 0xFC, 0xF0000001);
    write(*chip, 0xFC, 0xF1000000 | (256 * 4096 & 0xFFFFFF) | 3);
    board_advance(*board, board_now(*board));
    EXPECT_EQ(chip_read_reg(*chip, 0xF8), 0x01000000u);

    sim_chip &other = board->links[0].chain->chips[1];
    ASSERT_TRUE(flash_set_fault(other, "erase_stuck", 0));
    ready_to_write(other);
    board_advance(*board, board_now(*board) + 1'000'000'000'000);
    EXPECT_EQ(chip_read_reg(other, 0xF8), 0u);
}

TEST_F(UpgradeHw, HeaderPageIsCheckedInBothCountingForms)
{
    ready_to_write(*chip);
    bytes a(256), b(256, 0);
    for (size_t i = 0; i < 256; ++i)
        a[i] = static_cast<uint8_t>(i);
    // An image of two pages with a remainder: count 2, CRC from 2.
    bytes tail(256, 0);
    tail[0] = 9;
    EXPECT_LT(write_image(*chip, {a, tail}, 2, 2), 0x10000u);
    EXPECT_TRUE(chip->flash.images[0].ok);

    // An image of exactly one page: a zero frame follows, the header
    // counts 2 frames, the CRC starts from 1.
    ready_to_write(*chip);
    EXPECT_LT(write_image(*chip, {a, b}, 2, 1), 0x10000u);

    // A CRC from the wrong count fails.
    ready_to_write(*chip);
    EXPECT_GE(write_image(*chip, {a, tail}, 2, 1), 0x10000u);

    // A header counting a page that never came fails.
    ready_to_write(*chip);
    EXPECT_GE(write_image(*chip, {a}, 2, 2), 0x10000u);
    EXPECT_FALSE(chip->flash.images[0].complete);
}

TEST_F(UpgradeHw, ProtectedChipsKeepTheirPagesAndUnerasedPagesMix)
{
    ready_to_write(*chip);
    write(*chip, 0xFC, 0xF0000000);
    write(*chip, 0xF4, 5);
    page(*chip, bytes(256, 0x00));
    EXPECT_EQ(chip->flash.count.pages, 0u);
    EXPECT_EQ(chip->flash.count.protected_, 1u);

    write(*chip, 0xFC, 0xF0000001);
    write(*chip, 0xF4, 5);
    page(*chip, bytes(256, 0xF0));
    write(*chip, 0xF4, 5);
    page(*chip, bytes(256, 0x3C)); // no erase between: bits only clear
    EXPECT_EQ(chip->flash.pages.at(5)[0], 0x30);

    bytes bad = page_frame(bytes(256, 1));
    bad[100] ^= 1;
    flash_take_page(*board, *chip, bad.data());
    EXPECT_EQ(chip->flash.count.bad_frames, 1u);
}

TEST_F(UpgradeHw, RebootLeavesUpdateModeAtTheLoaderSpeedAndKeepsTheFlash)
{
    ready_to_write(*chip);
    write(*chip, 0xF4, 3);
    page(*chip, bytes(256, 0x11));
    chip->has_addr = true;
    write(*chip, 0xFC, 0xAB000000);
    EXPECT_FALSE(chip->flash.update_mode);
    EXPECT_FALSE(chip->has_addr);
    EXPECT_EQ(chip->baud, 115200u);
    EXPECT_EQ(chip->flash.pages.at(3)[0], 0x11);
}

TEST_F(UpgradeHw, DroppingChipDiesAfterItsPages)
{
    ready_to_write(*chip);
    ASSERT_TRUE(flash_set_fault(*chip, "drop", 2));
    write(*chip, 0xF4, 1);
    page(*chip, bytes(256, 1));
    EXPECT_EQ(chip->health, chip_health::ok);
    page(*chip, bytes(256, 2));
    EXPECT_EQ(chip->health, chip_health::dead);
    EXPECT_FALSE(flash_set_fault(*chip, "melt", 0));
}

// A whole request, byte by byte, and the reply bytes read back.
bytes pic_exchange(sim_board &board, sim_pic &pic, const bytes &request, size_t reply)
{
    for (uint8_t b : request)
        pic_take_byte(board, pic, b, board_now(board));
    bytes r;
    for (size_t i = 0; i < reply; ++i)
        r.push_back(pic_give_byte(pic));
    return r;
}

TEST_F(UpgradeHw, PicPowersTheChainAndItsWatchdogPowersItDown)
{
    sim_pic *pic = pic_of_link(*board, 0);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic_of_link(*board, 1), nullptr);
    sim_chain &chain = *board->links[0].chain;

    EXPECT_EQ(pic_exchange(*board, *pic, {0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B}, 2),
              (bytes{0x07, 0x01}));
    EXPECT_TRUE(chain.unpowered);
    // A wrong sum: no reply at all.
    EXPECT_EQ(pic_exchange(*board, *pic, {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0B}, 2),
              (bytes{0xFF, 0xFF}));
    EXPECT_EQ(pic->count.bad_frames, 1u);
    EXPECT_EQ(pic_exchange(*board, *pic, {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A}, 2),
              (bytes{0x06, 0x01}));
    EXPECT_EQ(pic_exchange(*board, *pic, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}, 2),
              (bytes{0x15, 0x01}));
    EXPECT_FALSE(chain.unpowered);
    const bytes beat = pic_exchange(*board, *pic, {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}, 6);
    EXPECT_EQ(beat[1], 0x16);
    EXPECT_EQ(beat[2], 0x01);

    board_advance(*board, pic->last_beat + pic->watchdog_ns - 1);
    EXPECT_FALSE(chain.unpowered);
    board_advance(*board, pic->last_beat + pic->watchdog_ns + 1);
    EXPECT_TRUE(chain.unpowered);
    EXPECT_EQ(pic->count.watchdog_trips, 1u);
}

TEST_F(UpgradeHw, I2cMasterReachesThePicByItsAddress)
{
    const uint32_t word = (*board->map)[11];
    // Reset request to 0xA0 (7-bit 0x50), byte by byte, then two reads.
    for (uint8_t b : bytes{0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B})
        board_write(*board, word, 0x00A00000u | b);
    board_write(*board, word, 0x02A00000u);
    EXPECT_EQ(board_read(*board, word), 0x80000007u);
    board_write(*board, word, 0x02A00000u);
    EXPECT_EQ(board_read(*board, word), 0x80000001u);
    // Nobody at 0xA2: the bus reads as all ones.
    board_write(*board, word, 0x02A10000u);
    EXPECT_EQ(board_read(*board, word), 0x800000FFu);
}

} // namespace
