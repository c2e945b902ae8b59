// Page counts, sector counts, page frames, the image CRC and the header
// page, checked against a CRC written here from its definition.
#include <gtest/gtest.h>
#include <numeric>

#include "upgrade/upgrade.h"

namespace
{

using bytes = std::vector<uint8_t>;

// CRC-16: polynomial 0x1021, start 0xFFFF, most significant bit first.
uint16_t crc16(const uint8_t *p, size_t n, uint16_t crc = 0xFFFF)
{
    // There is no final XOR, so the result can be passed back as `crc` to go on over a second
    // buffer. The image CRC test relies on this to chain the page count and the content.
    for (size_t i = 0; i < n; ++i) {
        // The byte goes into the upper half of the register, so its own bit 7 is the first one
        // tested against 0x8000.
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

bytes pattern(size_t n)
{
    // 7 shares no factor with 256, so the bytes (3, 10, 17, ...) run through all 256 values before
    // they repeat.
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

TEST(Bitfile, PageAndFrameCounts)
{
    struct row {
        uint64_t size;
        int total_pages, frames;
    };
    // total_pages rounds up, while frames is size / 256 + 1. The two differ only at exact
    // multiples of 256: 256 bytes give 1 page but 2 frames, 257 bytes give 2 and 2.
    const row rows[] = {
        {0, 0, 1},         {1, 1, 1},         {40, 1, 1},        {255, 1, 1},
        {256, 1, 2},       {257, 2, 2},       {300, 2, 2},       {512, 2, 3},
        {65535, 256, 256}, {65536, 256, 257}, {66560, 260, 261},
    };
    for (const row &r : rows) {
        EXPECT_EQ(bitfile_total_pages(r.size), r.total_pages) << r.size;
        EXPECT_EQ(bitfile_frames_sent(r.size), r.frames) << r.size;
    }
}

TEST(Bitfile, SectorsCoverTheHeaderAndEveryFrame)
{
    // Extents in pages: the header page plus every content frame.
    struct row {
        uint64_t size1, size2;
        int sectors;
    };
    const row rows[] = {
        {300, 40, 1},       // 3 and 2 pages
        {65024, 1, 1},      // 254 pages, a zero frame and the header: 256 pages
        {65280, 1, 2},      // 255 content pages and a zero frame: 257 pages
        {65535, 1, 2},      // 256 frames + header
        {66560, 300, 2},    // 65 KiB
        {131072, 65536, 3}, // 513 frames + header
    };
    // The + 1 adds each image's header page, and the larger extent decides. For 65280 bytes: 65280
    // / 256 + 1 = 256 frames, 257 pages with the header, one more than a sector holds, hence 2.
    for (const row &r : rows)
        EXPECT_EQ(upgrade_sector_count(bitfile_frames_sent(r.size1) + 1,
                                       bitfile_frames_sent(r.size2) + 1),
                  r.sectors)
            << r.size1 << " " << r.size2;
}

TEST(Bitfile, PageFrameLayout)
{
    const bytes data = pattern(100);
    std::array<uint8_t, PAGE_FRAME_BYTES> frame;
    // A non-zero fill shows that build_page_frame clears the bytes it has no data for, instead of
    // relying on a zeroed buffer.
    frame.fill(0xEE);
    build_page_frame(data, frame);
    EXPECT_EQ(frame[0], 0x55);
    EXPECT_EQ(frame[1], 0xAA);
    EXPECT_EQ(frame[2], 0xE0);
    EXPECT_EQ(frame[3], 0x00);
    EXPECT_EQ(frame[4], 0x00);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 5));
    // The 100 data bytes end at 5 + 100 = 105, and the data area ends at 5 + 256 = 261. What lies
    // between must be padding.
    EXPECT_TRUE(
        std::all_of(frame.begin() + 105, frame.begin() + 261, [](uint8_t b) { return b == 0; }));
    // The frame CRC skips the two leading bytes 0x55 0xAA. It covers three header bytes and 256
    // data bytes, 259 in all, and is stored high byte first.
    const uint16_t crc = crc16(frame.data() + 2, 259);
    EXPECT_EQ(frame[261], crc >> 8);
    EXPECT_EQ(frame[262], crc & 0xFF);
}

TEST(Bitfile, ImageCrcAndHeaderPage)
{
    struct row {
        size_t size;
        uint32_t header_count; // frames sent
    };
    // 257 bytes: two frames, the second one byte and 255 zeros. 512 bytes:
    // three frames (the last all zeros) while total_pages is 2.
    const row rows[] = {{257, 2}, {512, 3}, {1, 1}, {256, 2}};
    for (const row &r : rows) {
        const bytes content = pattern(r.size);
        const int total = bitfile_total_pages(r.size);
        // The CRC runs over what is sent, not over the bare file, so the content is extended to
        // whole frames: 512 bytes become 3 * 256 = 768.
        bytes padded = content;
        padded.resize(r.header_count * PAGE_BYTES, 0);
        // The page count enters the CRC ahead of the content, high byte first. It is total_pages,
        // not the number of frames sent, so the 512-byte row uses 2 here.
        const uint8_t count[4] = {static_cast<uint8_t>(total >> 24),
                                  static_cast<uint8_t>(total >> 16),
                                  static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total)};
        const uint16_t expected = crc16(padded.data(), padded.size(), crc16(count, 4));
        const uint16_t crc = bitfile_image_crc(content, total);
        EXPECT_EQ(crc, expected) << r.size;

        // Unlike the CRC, the header page carries the number of frames sent: 3 for 512 bytes. Each
        // count in the table is below 256, so only its last byte is non-zero.
        const auto header = build_header_page(static_cast<int>(r.header_count), crc);
        EXPECT_EQ(header[0], 0);
        EXPECT_EQ(header[1], 0);
        EXPECT_EQ(header[2], 0);
        EXPECT_EQ(header[3], r.header_count);
        EXPECT_EQ(header[4], crc >> 8);
        EXPECT_EQ(header[5], crc & 0xFF);
        EXPECT_TRUE(
            std::all_of(header.begin() + 6, header.end(), [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST(Bitfile, ChipDividers)
{
    // Only exact rates have their own divider. 115740 and 1041666 are not in the table and fall
    // back to the value used for 115200.
    const std::pair<int, uint32_t> rows[] = {
        {460800, 0x06C0},  {921600, 0x02C0},  {1562500, 0x01C0},
        {3125000, 0x00C0}, {6250000, 0x0040}, {12500000, 0x0000},
        {115200, 0x1AC0},  {115740, 0x1AC0},  {1041666, 0x1AC0},
    };
    for (auto [baud, divider] : rows)
        EXPECT_EQ(upgrade_chip_divider(baud), divider) << baud;
}

TEST(Bitfile, ChipAddressTables)
{
    upgrade_platform platform;
    upgrade_init_chip_configs(&platform);
    EXPECT_EQ(platform.chain_count, 8);
    EXPECT_EQ(platform.chains[5].devid, 5);
    EXPECT_EQ(platform.chains[5].chipno, 4);
    upgrade_alloc_mem(&platform, 2, 4);
    // Four chips share the 256 one-byte addresses evenly, 256 / 4 = 64 apart.
    EXPECT_EQ(platform.chains[1].addr_interval, 64);
    EXPECT_EQ(platform.chains[1].chip_addr, (bytes{0, 64, 128, 192}));
    EXPECT_EQ(platform.chains[1].detected_bitmask.size(), 1u);
    // Forty chips test both roundings: the interval is 256 / 40 = 6, so the last address is 234
    // and still fits a byte, and 40 bits need two 32-bit mask words.
    upgrade_alloc_mem(&platform, 1, 40);
    EXPECT_EQ(platform.chains[0].detected_bitmask.size(), 2u);
    EXPECT_EQ(platform.chains[0].chip_addr[39], 39 * 6);
}

} // namespace
