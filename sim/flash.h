// The chips' flash and their update mode, as the upgrade tool drives them:
// register 0xFC (enter update mode, reboot, protection, sector erase), 0xF4
// (page of the next page frame), 0xF8 (flash status, bit 24 erase done),
// 0x34 (CRC status of the last header page), and the 263-byte page frames
// on the work path. Pages survive reboots and resets; the update mode does
// not.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <jansson.h>
#include <string>

using sim_ns = int64_t;

inline constexpr uint32_t SIM_FLASH_PAGE_BYTES = 256;
inline constexpr uint8_t SIM_REG_CRC_STATUS = 0x34;
inline constexpr uint8_t SIM_REG_PAGE = 0xF4;
inline constexpr uint8_t SIM_REG_FLASH_STATUS = 0xF8;
inline constexpr uint8_t SIM_REG_UPDATE = 0xFC;
inline constexpr uint32_t SIM_BOOT_LOADER_BAUD = 115200; // the chips' speed after a reboot

// What a header page said and how the pages behind it checked out.
struct sim_flash_image {
    uint32_t header_page = 0;
    uint32_t pages = 0;    // content pages the header counts
    uint16_t crc = 0;      // image CRC the header carries
    uint64_t digest = 0;   // FNV-1a 64 of the content pages as held
    bool complete = false; // every counted page was received
    bool ok = false;       // and the CRC matches
};

struct sim_flash_counters {
    uint64_t pages = 0;      // page frames written
    uint64_t protected_ = 0; // page frames refused while protected
    uint64_t bad_frames = 0; // page frames with a wrong CRC
    uint64_t erases = 0;
};

struct sim_flash {
    bool update_mode = false;
    bool protect = true;
    uint32_t page_ptr = 0;
    std::map<uint32_t, std::array<uint8_t, SIM_FLASH_PAGE_BYTES>> pages; // absent: erased (0xFF)
    std::set<uint32_t> written; // pages written since they were last erased
    bool erasing = false;
    sim_ns erase_done_at = 0;
    std::map<uint32_t, sim_flash_image> images; // by header page
    uint32_t crc_status = 0x10000;              // of the last header page checked

    // Faults requested through the control socket.
    bool erase_stuck = false; // an erase never reports done
    bool bad_crc = false;     // the CRC status always says bad
    int drop_after = -1;      // the chip dies after this many more pages

    sim_flash_counters count;
};

struct sim_board;
struct sim_chip;

// Writes to 0xF4 and 0xFC; false for registers the flash does not own.
bool flash_write_reg(sim_board &board, sim_chip &chip, uint8_t reg, uint32_t value);
// A 263-byte page frame, seen by a chip that understands the line.
void flash_take_page(sim_board &board, sim_chip &chip, const uint8_t *frame);
// Power-up or reset: the update mode ends, the pages stay.
void flash_power_up(sim_chip &chip);
// Erases that are done by now set their status bit.
void flash_advance(sim_board &board, sim_ns now);

uint64_t sim_fnv64(const uint8_t *data, size_t n, uint64_t hash = 0xcbf29ce484222325ull);

json_t *flash_json(const sim_chip &chip);
// kind: "none", "erase_stuck", "bad_crc", "drop" (after count pages).
bool flash_set_fault(sim_chip &chip, const std::string &kind, long long count);
