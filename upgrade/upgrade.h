// talvern-upgrade: the records of one run (settings, the plan shared by the
// chain threads, the two images, the platform record with its chains) and
// the operations of the flash update on one chain.
//
// Threads: main reads both images into memory before any chain thread
// starts; the plan and the images are read-only from then on. Each chain
// thread builds its page frames in a buffer of its own. The link speed is
// one register for every chain, so the speed steps of the chain threads
// take turns (speed_gate below).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct device_ops;

inline constexpr int UPGRADE_MAX_CHAINS = 8;
inline constexpr int UPGRADE_DEFAULT_CHIPS = 4;
inline constexpr int UPGRADE_MAX_CHIPS = 9999;
// A chip address is one byte: past 256 chips the address table (i x
// (256 / count)) gives every chip address 0, and the per-position
// protection that keeps the two images apart would reach all of them.
inline constexpr int UPGRADE_ADDRESSABLE_CHIPS = 256;
inline constexpr size_t UPGRADE_PATH_MAX = 123; // 128-byte text less ".bak" and its end
inline constexpr size_t PAGE_BYTES = 256;
inline constexpr size_t PAGE_FRAME_BYTES = 263;
inline constexpr int PAGES_PER_SECTOR = 256;
inline constexpr int BOOT_START_PAGE = 0;
inline constexpr int FUNC_START_PAGE = 0x10000;
inline constexpr int BOOT_ERASE_SECTOR = 0;
inline constexpr int FUNC_ERASE_SECTOR = 256;
inline constexpr int UPGRADE_TARGET_BAUD = 3125000;

enum class upgrade_mode { boot, func };

// Settings from the command line.
struct upgrade_options {
    std::string bitfile[2];
    std::string backup[2];
    int chip_no = UPGRADE_DEFAULT_CHIPS;
    upgrade_mode mode = upgrade_mode::boot;
    bool opt_backup = false;
    bool help_shown = false; // --help printed the usage: end with 0, touch nothing
};

// 0: parsed; otherwise the exit status (255) after the message was printed.
int upgrade_parse_options(int argc, char **argv, upgrade_options *out);

// One image: read whole by main before the chain threads start.
struct bitfile_info {
    int start_page = BOOT_START_PAGE;
    std::string path;
    std::string backup_path;
    std::vector<uint8_t> content; // the file's bytes
    int total_pages = 0;          // size / 256, plus 1 for a remainder
};

struct upgrade_plan {
    int erase_sector = BOOT_ERASE_SECTOR;
    int sector_count = 0;
    std::array<bitfile_info, 2> image;
};

// Reads an image whole (and appends it to its backup with opt_backup):
// 0, or -1 after logging "open %s failed, %s". An empty image, a directory
// and an image too large for its flash region are refused the same way.
int upgrade_read_bitfile(const std::string &path, const std::string &backup, bool opt_backup,
                         int start_page, bitfile_info *info);

// size / 256, plus 1 when there is a remainder.
int bitfile_total_pages(uint64_t size);
// The content frames download_bitfile sends: the end of the file is tested
// before each read, so a size that is a multiple of 256 is followed by one
// frame of zeros (also the one frame of an empty image).
int bitfile_frames_sent(uint64_t size);
// Whole 64 KiB sectors for the larger of two flash extents in pages (an
// image's extent is its header page and every content frame sent).
int upgrade_sector_count(int pages1, int pages2);

// A page frame: 55 AA E0 00 00, 256 data bytes (zero-filled past the end
// of data), CRC-16 over bytes 2..260, high byte first.
void build_page_frame(std::span<const uint8_t> data, std::span<uint8_t, PAGE_FRAME_BYTES> frame);
// The image CRC: CRC-16 from 0xFFFF over total_pages (4 bytes, high byte
// first) and then over the 256 data bytes of every content frame sent.
uint16_t bitfile_image_crc(std::span<const uint8_t> content, int total_pages);
// The header page: frames sent (4 bytes), image CRC (2 bytes), 0xFF filler.
std::array<uint8_t, PAGE_BYTES> build_header_page(int frames_sent, uint16_t image_crc);
// The chip-side link divider (register 0x1C) of a link speed.
uint32_t upgrade_chip_divider(int baud);

struct upgrade_chain {
    int devid = 0;
    int chipno = UPGRADE_DEFAULT_CHIPS;
    int detected_count = 0;
    int addr_interval = 0;
    std::vector<uint8_t> chip_addr;
    std::vector<uint32_t> detected_bitmask;
};

struct upgrade_platform {
    const device_ops *ops = nullptr;
    int chain_count = UPGRADE_MAX_CHAINS;
    std::array<upgrade_chain, UPGRADE_MAX_CHAINS> chains;
};

void upgrade_init_chip_configs(upgrade_platform *platform);
void upgrade_alloc_mem(upgrade_platform *platform, int count, int chip_no);

// ---- flash update on one chain (0 or the step's error code) ------------

int upgrade_read_regs(upgrade_chain *chain, uint8_t reg, std::vector<uint32_t> &values);
int upgrade_check_baud(upgrade_chain *chain);
int upgrade_reboot_chips(upgrade_chain *chain, uint32_t argument);
int upgrade_set_update_mode(upgrade_chain *chain);
int upgrade_set_basic_test_mode(upgrade_chain *chain);
int upgrade_set_chips_baud(upgrade_chain *chain, int speed);
int upgrade_set_iic_cmd(upgrade_chain *chain, uint32_t word);
int upgrade_read_temperature(upgrade_chain *chain);
inline constexpr int UPGRADE_ALL_CHIPS = -1;
int upgrade_set_update_protect(upgrade_chain *chain, int chip, bool enable);
// Protection on or off for every chip at an even (parity 0) or odd
// (parity 1) position: image 1 goes to the even positions, image 2 to the
// odd ones, whatever the chip count.
int upgrade_set_parity_protect(upgrade_chain *chain, int parity, bool enable);
int upgrade_erase_flash(upgrade_chain *chain, int sector, int count);
int upgrade_set_write_page_id(upgrade_chain *chain, uint32_t page);
int download_bitfile(const bitfile_info &image, const device_ops *ops, upgrade_chain *chain);
int upgrade_get_update_crc_status(upgrade_chain *chain);
int upgrade_get_flash_status(upgrade_chain *chain);
int upgrade_get_basic_status(upgrade_chain *chain, uint8_t reg, std::vector<uint32_t> &values);
int upgrade_set_basic_test(upgrade_chain *chain, uint8_t reg);

// Where the chips' reboot leaves the host side of the links.
int upgrade_reboot_host_side(upgrade_chain *chain);
// The final reboot of several chains: the host side goes back to the boot
// speed only once every chain's chips have been told to reboot.
int upgrade_reboot_chips_together(upgrade_chain *chain, uint32_t argument);

// ---- the speed steps of several chains ---------------------------------
// Every chain's link shares one speed register, so one chain's probe or
// speed change would cut another chain off in the middle of its commands.
// The chain threads pass their speed steps one after another in chain
// order; none goes on past them until every chain runs at the target
// speed; and the host side goes back to the boot speed only once every
// chain has sent its final reboot.
void speed_gate_init(int chains);
// Waits for this chain's turn (chain order).
void speed_gate_enter(int index);
// Hands the turn on and counts the chain as switched.
void speed_gate_leave(int index);
// Waits until every chain has left the gate.
void speed_gate_wait_all_switched();
// Counts this chain's final reboot as sent and waits for every chain's.
void speed_gate_wait_all_rebooted();
// A chain whose thread never started: it neither takes a turn nor is waited for.
void speed_gate_drop(int index);

// Chains whose chips went into update mode and were not rebooted out of it
// yet; a failed run says how many it leaves behind.
extern std::atomic<int> chains_in_update_mode;

// ---- the flow ----------------------------------------------------------

struct upgrade_thread_arg {
    long tid = 0;
    std::thread thread;
    int index = 0;
    upgrade_chain *chain = nullptr;
    upgrade_platform *platform = nullptr;
    const upgrade_plan *plan = nullptr;
};

// Prints the fatal line and ends the process with status 255.
[[noreturn]] void upgrade_fatal(int code, int step);
void do_upgrade_in_thread(upgrade_thread_arg *arg);
void do_upgrade(const upgrade_plan *plan, upgrade_platform *platform, upgrade_chain *chain);
