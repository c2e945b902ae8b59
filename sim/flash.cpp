// The chips' flash update mode. A chip enters it on 0xAA000000 in register
// 0xFC, and its 0xFC then reads 0x80 (even positions) or 0x00 (odd) in its
// low byte, which is how the tool tells the update mode has taken. Erases
// take time (with timing on); page frames are written where register 0xF4
// points, and the pointer moves on by one page per frame. Flash bits only
// go from 1 to 0 until erased, so a page written twice without an erase
// holds the AND of both. A frame written to a region's first page (page 0,
// 0x10000) is a header page: its page count and image CRC are checked
// against the pages received, and the result is the CRC status (0x34).
#include "sim/flash.h"

#include <algorithm>

#include "sim/board.h"
#include "sim/sim_crc.h"
#include "sim/sim_log.h"
#include "sim/wire.h"
#include <cstdio>

namespace
{

constexpr size_t PAGE_DATA = 5;
constexpr uint32_t REGION_PAGES = 0x10000;
constexpr uint32_t PAGES_PER_SECTOR = 256;
constexpr uint32_t PAGE_MASK = 0xFFFFFF;
constexpr sim_ns ERASE_NS_PER_SECTOR = 100'000'000; // 100 ms per 64 KiB sector
constexpr uint32_t ERASE_DONE = 0x01000000;
constexpr uint32_t CRC_BAD = 0x10000;

using page = std::array<uint8_t, SIM_FLASH_PAGE_BYTES>;

page erased_page()
{
    page p;
    p.fill(0xFF);
    return p;
}

const page &held(const sim_flash &f, uint32_t number)
{
    static const page erased = erased_page();
    auto it = f.pages.find(number);
    return it == f.pages.end() ? erased : it->second;
}

uint16_t image_crc(const sim_flash &f, uint32_t first, uint32_t pages, uint32_t counted)
{
    uint8_t count[4] = {static_cast<uint8_t>(counted >> 24), static_cast<uint8_t>(counted >> 16),
                        static_cast<uint8_t>(counted >> 8), static_cast<uint8_t>(counted)};
    uint16_t crc = sim_crc16(count, 4);
    for (uint32_t i = 0; i < pages; ++i)
        crc = sim_crc16(held(f, first + i).data(), SIM_FLASH_PAGE_BYTES, crc);
    return crc;
}

// The header page at `number`: page count, image CRC, 0xFF filler. The CRC
// starts from the image's own page count, which for an image whose size is
// a multiple of a page is one less than the frames sent (its last frame is
// all zeros); both forms are the tool's.
void check_header(sim_flash &f, uint32_t number, const page &data)
{
    sim_flash_image image;
    image.header_page = number;
    image.pages = static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                  static_cast<uint32_t>(data[2]) << 8 | data[3];
    image.crc = static_cast<uint16_t>(data[4] << 8 | data[5]);
    const bool filler =
        std::all_of(data.begin() + 6, data.end(), [](uint8_t b) { return b == 0xFF; });
    const bool fits = image.pages >= 1 && image.pages < REGION_PAGES;
    image.complete = filler && fits;
    for (uint32_t i = 1; image.complete && i <= image.pages; ++i)
        image.complete = f.written.count(number + i) == 1;
    if (image.complete) {
        const uint32_t first = number + 1;
        const page &last = held(f, first + image.pages - 1);
        const bool last_zero =
            std::all_of(last.begin(), last.end(), [](uint8_t b) { return b == 0; });
        image.ok = image_crc(f, first, image.pages, image.pages) == image.crc ||
                   (last_zero && image_crc(f, first, image.pages, image.pages - 1) == image.crc);
        uint64_t digest = sim_fnv64(nullptr, 0);
        for (uint32_t i = 0; i < image.pages; ++i)
            digest = sim_fnv64(held(f, first + i).data(), SIM_FLASH_PAGE_BYTES, digest);
        image.digest = digest;
    }
    const uint16_t computed =
        image.complete ? image_crc(f, number + 1, image.pages, image.pages) : 0;
    f.crc_status = (image.ok && !f.bad_crc) ? image.crc : CRC_BAD | computed;
    f.images[number] = image;
}

void erase(sim_board &board, sim_chip &chip, uint32_t value)
{
    sim_flash &f = chip.flash;
    const uint32_t sector = value >> 12 & 0xFFF;
    const uint32_t count = value & 0xFFF;
    const uint32_t from = sector * PAGES_PER_SECTOR, to = (sector + count) * PAGES_PER_SECTOR;
    f.pages.erase(f.pages.lower_bound(from), f.pages.lower_bound(to));
    f.written.erase(f.written.lower_bound(from), f.written.lower_bound(to));
    ++f.count.erases;
    f.erasing = true;
    const sim_ns duration = board.opt.timing ? ERASE_NS_PER_SECTOR * count : 0;
    f.erase_done_at = board_now(board) + duration;
    chip.regs[SIM_REG_FLASH_STATUS] = 0;
}

// 0xAB000000: the chip starts again from its boot loader, at the loader's
// speed and without an address; its flash stays.
void reboot(sim_chip &chip)
{
    chip.has_addr = false;
    chip.addr = 0;
    chip.baud = SIM_BOOT_LOADER_BAUD;
    chip.regs.fill(0);
    chip.core_regs.clear();
    chip_soft_reset(chip);
    flash_power_up(chip);
}

} // namespace

uint64_t sim_fnv64(const uint8_t *data, size_t n, uint64_t hash)
{
    for (size_t i = 0; i < n; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool flash_write_reg(sim_board &board, sim_chip &chip, uint8_t reg, uint32_t value)
{
    sim_flash &f = chip.flash;
    if (reg == SIM_REG_PAGE) {
        chip.regs[reg] = value;
        f.page_ptr = value & PAGE_MASK;
        return true;
    }
    if (reg != SIM_REG_UPDATE)
        return false;
    switch (value >> 24) {
    case 0xAA:
        f.update_mode = true;
        f.protect = true;
        chip.regs[reg] = 0xAA000000u | (chip.position % 2 == 0 ? 0x80 : 0x00);
        chip.regs[SIM_REG_CRC_STATUS] = CRC_BAD;
        return true;
    case 0xAB:
        reboot(chip);
        return true;
    case 0xF0:
        if (f.update_mode)
            f.protect = !(value & 1);
        return true;
    case 0xF1:
        if (f.update_mode && !f.protect)
            erase(board, chip, value);
        return true;
    default:
        chip.regs[reg] = value;
        return true;
    }
}

void flash_take_page(sim_board &board, sim_chip &chip, const uint8_t *frame)
{
    sim_flash &f = chip.flash;
    const uint16_t sent = static_cast<uint16_t>(frame[WIRE_PAGE_BYTES - 2] << 8 |
                                                frame[WIRE_PAGE_BYTES - 1]);
    if (frame[2] != WIRE_PAGE || sim_crc16(frame + 2, WIRE_PAGE_BYTES - 4) != sent) {
        ++f.count.bad_frames;
        return;
    }
    if (!f.update_mode)
        return;
    if (f.protect) {
        ++f.count.protected_;
        return;
    }
    const uint32_t number = f.page_ptr;
    f.page_ptr = (f.page_ptr + 1) & PAGE_MASK;
    page data;
    std::copy_n(frame + PAGE_DATA, SIM_FLASH_PAGE_BYTES, data.begin());
    page stored = held(f, number);
    for (size_t i = 0; i < stored.size(); ++i)
        stored[i] &= data[i];
    f.pages[number] = stored;
    f.written.insert(number);
    ++f.count.pages;
    if (number % REGION_PAGES == 0)
        check_header(f, number, stored);
    chip.regs[SIM_REG_CRC_STATUS] = f.crc_status;
    if (f.drop_after > 0 && --f.drop_after == 0) {
        chip.health = chip_health::dead;
        f.drop_after = -1;
        sim_log("chip %d dropped out after a page write (requested)", chip.position);
    }
    (void)board;
}

void flash_power_up(sim_chip &chip)
{
    chip.flash.update_mode = false;
    chip.flash.protect = true;
    chip.flash.erasing = false;
}

void flash_advance(sim_board &board, sim_ns now)
{
    for (sim_link &link : board.links) {
        if (!link.chain)
            continue;
        for (sim_chip &chip : link.chain->chips) {
            sim_flash &f = chip.flash;
            if (f.erasing && !f.erase_stuck && now >= f.erase_done_at) {
                f.erasing = false;
                chip.regs[SIM_REG_FLASH_STATUS] = ERASE_DONE;
            }
        }
    }
}

json_t *flash_json(const sim_chip &chip)
{
    const sim_flash &f = chip.flash;
    json_t *o = json_object();
    json_object_set_new(o, "position", json_integer(chip.position));
    json_object_set_new(o, "mode", json_string(f.update_mode ? "update" : "normal"));
    json_object_set_new(o, "protect", json_boolean(f.protect));
    json_object_set_new(o, "written", json_integer(static_cast<json_int_t>(f.written.size())));
    json_object_set_new(o, "crc_status", json_integer(f.crc_status));
    json_object_set_new(o, "crc_good", json_boolean(f.crc_status < CRC_BAD));
    json_t *images = json_array();
    for (const auto &[number, image] : f.images) {
        json_t *i = json_object();
        json_object_set_new(i, "header_page", json_integer(number));
        json_object_set_new(i, "pages", json_integer(image.pages));
        json_object_set_new(i, "crc", json_integer(image.crc));
        char digest[17];
        snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(image.digest));
        json_object_set_new(i, "digest", json_string(digest));
        json_object_set_new(i, "complete", json_boolean(image.complete));
        json_object_set_new(i, "ok", json_boolean(image.ok));
        json_array_append_new(images, i);
    }
    json_object_set_new(o, "images", images);
    json_t *faults = json_object();
    json_object_set_new(faults, "erase_stuck", json_boolean(f.erase_stuck));
    json_object_set_new(faults, "bad_crc", json_boolean(f.bad_crc));
    json_object_set_new(faults, "drop_after", json_integer(f.drop_after));
    json_object_set_new(o, "faults", faults);
    json_t *n = json_object();
    json_object_set_new(n, "pages", json_integer(static_cast<json_int_t>(f.count.pages)));
    json_object_set_new(n, "protected", json_integer(static_cast<json_int_t>(f.count.protected_)));
    json_object_set_new(n, "bad_frames", json_integer(static_cast<json_int_t>(f.count.bad_frames)));
    json_object_set_new(n, "erases", json_integer(static_cast<json_int_t>(f.count.erases)));
    json_object_set_new(o, "counters", n);
    return o;
}

bool flash_set_fault(sim_chip &chip, const std::string &kind, long long count)
{
    sim_flash &f = chip.flash;
    if (kind == "none") {
        f.erase_stuck = f.bad_crc = false;
        f.drop_after = -1;
    } else if (kind == "erase_stuck") {
        f.erase_stuck = true;
    } else if (kind == "bad_crc") {
        f.bad_crc = true;
    } else if (kind == "drop") {
        f.drop_after = count > 0 ? static_cast<int>(count) : 1;
    } else {
        return false;
    }
    return true;
}
