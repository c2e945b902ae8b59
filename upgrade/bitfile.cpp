// The byte layouts of an image on its way into the chips' flash: page
// counts, sector counts, page frames, the image CRC and the header page.
#include <algorithm>

#include "backend/crc.h"
#include "common/general/byte_order.h"
#include "upgrade/upgrade.h"

namespace
{

constexpr uint8_t PAGE_FRAME_MARK = 0xE0;
// Two leading bytes, the mark and two zero bytes come before the data.
constexpr size_t PAGE_DATA_OFFSET = 5;

// Data bytes of content frame `index` (zero-filled past the end of data).
std::array<uint8_t, PAGE_BYTES> page_data(std::span<const uint8_t> content, size_t index)
{
    std::array<uint8_t, PAGE_BYTES> page{};
    const size_t from = index * PAGE_BYTES;
    // For a size that is an exact multiple of a page, the last frame starts right at the end of
    // the content. Nothing is copied then and the page stays all zeros.
    if (from < content.size()) {
        const size_t n = std::min(PAGE_BYTES, content.size() - from);
        std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(from), n, page.begin());
    }
    return page;
}

} // namespace

int bitfile_total_pages(uint64_t size)
{
    // Rounds up by testing the remainder, which cannot overflow as adding 255 first could. Size 0
    // gives 0 pages.
    return static_cast<int>(size / PAGE_BYTES + (size % PAGE_BYTES ? 1 : 0));
}

int bitfile_frames_sent(uint64_t size)
{
    // One more than the number of full pages: the extra frame holds the partial page (300 bytes: 2
    // frames) or only zeros (512 bytes: 3 frames). Sender, header page and image CRC must all use
    // this count.
    return static_cast<int>(size / PAGE_BYTES + 1);
}

int upgrade_sector_count(int pages1, int pages2)
{
    // One erase length serves both images, so the longer one sets it.
    const int pages = std::max(pages1, pages2);
    return (pages + PAGES_PER_SECTOR - 1) / PAGES_PER_SECTOR;
}

void build_page_frame(std::span<const uint8_t> data, std::span<uint8_t, PAGE_FRAME_BYTES> frame)
{
    // download_bitfile reuses one buffer for all its frames. Without this, a short last page would
    // keep bytes of the page before it.
    std::fill(frame.begin(), frame.end(), 0);
    frame[0] = 0x55;
    frame[1] = 0xAA;
    frame[2] = PAGE_FRAME_MARK;
    std::copy_n(data.begin(), std::min(data.size(), PAGE_BYTES), frame.begin() + PAGE_DATA_OFFSET);
    const uint16_t crc = QX_CRC16(frame.data() + 2, PAGE_DATA_OFFSET - 2 + PAGE_BYTES);
    frame[PAGE_FRAME_BYTES - 2] = static_cast<uint8_t>(crc >> 8);
    frame[PAGE_FRAME_BYTES - 1] = static_cast<uint8_t>(crc);
}

uint16_t bitfile_image_crc(std::span<const uint8_t> content, int total_pages)
{
    std::array<uint8_t, 4> count{};
    // The count fed in here is total_pages, which differs from the frame count when the size is an
    // exact multiple of a page.
    store_be32(count.data(), static_cast<uint32_t>(total_pages));
    uint16_t crc = QX_CRC16(count.data(), count.size());
    const int frames = bitfile_frames_sent(content.size());
    for (int i = 0; i < frames; ++i) {
        const auto page = page_data(content, static_cast<size_t>(i));
        // Each page starts from the CRC so far, which gives the same result as one pass over the
        // count and all padded pages.
        crc = QX_CRC16_WITH_KEY(page.data(), page.size(), crc);
    }
    return crc;
}

std::array<uint8_t, PAGE_BYTES> build_header_page(int frames_sent, uint16_t image_crc)
{
    std::array<uint8_t, PAGE_BYTES> page;
    page.fill(0xFF);
    store_be32(page.data(), static_cast<uint32_t>(frames_sent));
    page[4] = static_cast<uint8_t>(image_crc >> 8);
    page[5] = static_cast<uint8_t>(image_crc);
    return page;
}

uint32_t upgrade_chip_divider(int baud)
{
    switch (baud) {
    case 460800:
        return 0x06C0;
    case 921600:
        return 0x02C0;
    case 1562500:
        return 0x01C0;
    case 3125000:
        return 0x00C0;
    case 6250000:
        return 0x0040;
    case 12500000:
        return 0x0000;
    // Any rate not listed gets the divider that goes with 115200.
    default:
        return 0x1AC0;
    }
}
