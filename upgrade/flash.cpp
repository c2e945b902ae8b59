// The chip flash update on one chain: link speed probe and change, update
// mode, the temperature read through the chips' I2C bridge, protection per
// chip, erase with its polling, page frames with the header page, the CRC
// status and the reboot. Register commands go through the chain's
// register-only runtime (made on first use); page frames go on the chain's
// work path.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "backend/chip_cmd.h"
#include "core/log.h"
#include "device/device.h"
#include "hal/hal_print.h"
#include "upgrade/timings.h"
#include "upgrade/upgrade.h"

namespace
{

constexpr uint8_t REG_LINK = 0x1C;
constexpr uint8_t REG_IIC = 0x20;
constexpr uint8_t REG_CRC_STATUS = 0x34;
constexpr uint8_t REG_PAGE = 0xF4;
constexpr uint8_t REG_FLASH_STATUS = 0xF8;
constexpr uint8_t REG_UPDATE = 0xFC;

// The top byte of a REG_UPDATE word is the command and the low 24 bits are its argument. For
// protection the argument is inverted: 0 protects and 1 lifts the protection.
constexpr uint32_t UPDATE_ENTER = 0xAA000000u;
constexpr uint32_t UPDATE_REBOOT = 0xAB000000u;
constexpr uint32_t UPDATE_PROTECT_ON = 0xF0000000u;
constexpr uint32_t UPDATE_PROTECT_OFF = 0xF0000001u;
constexpr uint32_t UPDATE_ERASE = 0xF1000000u;
// The lowest bit of the top byte, so a reply with a top byte of 0x01 has it set too.
constexpr uint32_t ERASE_DONE = 1u << 24;
constexpr uint32_t BASIC_TEST_REBOOT = 0x30000;

constexpr int BOOT_BAUD = 115200;
// Tried in this order by upgrade_check_baud, with the boot rate first.
constexpr std::array<int, 4> PROBE_RATES = {115200, 460800, 921600, 3125000};
constexpr size_t FIRST_PART = 128; // a page frame goes in two parts, 1 ms apart
constexpr int PROGRESS_EVERY = 1000;

using namespace upgrade_timing;

void write_all(const upgrade_chain *chain, uint8_t reg, uint32_t value)
{
    // The second field set to 1 addresses the whole chain, so the chip address is left at 0.
    // upgrade_set_update_protect uses 0 there together with a real address.
    const reg_cmd cmd = {value, 1, 0, reg, 0};
    set_chip_reg_by_id(chain->devid, &cmd);
}

bool all_answered(const upgrade_chain *chain, int received)
{
    return received >= chain->chipno;
}

uint8_t top_byte(uint32_t value)
{
    return static_cast<uint8_t>(value >> 24);
}

// The erase check: the first reply's top byte exactly 0x01, every other
// reply with its erase-done bit.
bool erase_done(const upgrade_chain *chain, const std::vector<uint32_t> &values)
{
    // Needs at least one entry, and the loop needs chipno of them. upgrade_read_regs sizes the
    // vector that way.
    if (top_byte(values[0]) != 0x01)
        return false;
    for (int j = 1; j < chain->chipno; ++j)
        if (!(values[static_cast<size_t>(j)] & ERASE_DONE))
            return false;
    return true;
}

// The low bytes of the reply slots of every chip on the chain: `even` in
// the even slots, `odd` in the odd ones (the chips answer by position).
bool slot_pattern(const upgrade_chain *chain, const std::vector<uint32_t> &values, uint8_t even,
                  uint8_t odd)
{
    // Only the low byte of each reply counts. With four chips, even 0x80 and odd 0x00 means the
    // slots must read 80, 00, 80, 00.
    for (size_t j = 0; j < static_cast<size_t>(chain->chipno); ++j)
        if ((values[j] & 0xFF) != (j % 2 == 0 ? even : odd))
            return false;
    return true;
}

// Sends one frame in its two parts; false when a part found no room.
bool send_frame(const device_ops *ops, const upgrade_chain *chain,
                std::span<const uint8_t, PAGE_FRAME_BYTES> frame, int room)
{
    while (ops->dev_get_work_fifo_capacity_fpga(chain->devid) < room)
        upgrade_pause(FIFO_ROOM_POLL);
    // The frame is cut by bytes, not by fields: 128 bytes go first and the remaining 135 of the
    // 263 follow after the gap.
    if (ops->dev_send_work_cmd_fpga(chain->devid, frame.data(), FIRST_PART) <= 0)
        return false;
    upgrade_pause(FRAME_PART_GAP);
    const bool sent = ops->dev_send_work_cmd_fpga(chain->devid, frame.data() + FIRST_PART,
                                                  PAGE_FRAME_BYTES - FIRST_PART) > 0;
    upgrade_pause(AFTER_FRAME);
    return sent;
}

} // namespace

// Reads one register from the whole chain and returns how many replies came. Callers compare that
// with chipno before they trust `values`, because a slot without an answer holds 0, which can look
// like a valid register value. Entries are in the order of the reply slots.
int upgrade_read_regs(upgrade_chain *chain, uint8_t reg, std::vector<uint32_t> &values)
{
    const size_t chips = static_cast<size_t>(chain->chipno);
    values.assign(chips, 0);
    std::vector<reg_reply> replies(chips, reg_reply{});
    int received = 0;
    const reg_cmd cmd = {0, 1, 0, reg, 0};
    sync_get_chip_reg_by_id(chain->devid, &cmd, chain->chipno, replies.data(), &received,
                            READ_TIMEOUT_MS);
    for (size_t j = 0; j < chips; ++j) {
        const reg_reply &r = replies[j];
        hal_print("chipid %d chipaddr %02x regaddr %02x regdata %08x\n", static_cast<int>(j),
                  r.chip_addr, r.reg_addr, r.value);
        // An empty slot is no answer, even though its zero address looks
        // like the first chip's.
        if (j >= static_cast<size_t>(received))
            continue;
        // The address is looked up only to accept the reply and to mark its chip. The value stays
        // in its arrival slot j, even when the address belongs to another position k. A reply from
        // an unknown address leaves 0.
        for (size_t k = 0; k < chips; ++k) {
            if (r.chip_addr == chain->chip_addr[k]) {
                values[j] = r.value;
                // Chip 33 sets bit 1 of word 1. Bits are only ever added here, so the mask gathers
                // chips over several reads, while detected_count describes the latest read alone.
                chain->detected_bitmask[k / 32] |= 1u << (k % 32);
                break;
            }
        }
    }
    hal_print("detected_chip_bitmask %x\n",
              chain->detected_bitmask.empty() ? 0u : chain->detected_bitmask[0]);
    chain->detected_count = received;
    return received;
}

// Shared by the chain threads: raised when upgrade_set_update_mode succeeds, lowered by
// upgrade_reboot_chips_together. Relaxed order keeps the count itself exact but does not publish
// other data between threads.
std::atomic<int> chains_in_update_mode{0};

int upgrade_check_baud(upgrade_chain *chain)
{
    const device_ops *ops = dev_ctrl();
    std::vector<uint32_t> values;
    for (int rate : PROBE_RATES) {
        // Only the host side changes here; the chips keep their rate until one of the probes
        // matches it. On success the host stays at the matching rate, after a failure at the last
        // one tried.
        ops->dev_config_fpga(rate);
        if (all_answered(chain, upgrade_read_regs(chain, REG_LINK, values))) {
            applog(LOG_LEVEL_NOTICE, "current baudrate %d bps", rate);
            return 0;
        }
    }
    applog(LOG_LEVEL_ERR, "%s not match baudrate", "upgrade_check_baud");
    return 2;
}

int upgrade_reboot_host_side(upgrade_chain * /*chain*/)
{
    // The call takes no chain, so the new rate is not limited to the one passed in. That is why
    // chains working in parallel have to agree before they get here.
    return dev_ctrl()->dev_config_fpga(BOOT_BAUD);
}

namespace
{

void reboot_command(upgrade_chain *chain, uint32_t argument)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_reboot_chips");
    // The mask keeps an argument from spilling into the command byte: 0x30000 gives 0xAB030000.
    write_all(chain, REG_UPDATE, UPDATE_REBOOT | (argument & 0xFFFFFF));
    upgrade_pause(REBOOT_SETTLE);
}

} // namespace

// Switches the host back at once, without waiting for other chains. upgrade_reboot_chips_together
// is the variant for chains that share a speed change.
int upgrade_reboot_chips(upgrade_chain *chain, uint32_t argument)
{
    reboot_command(chain, argument);
    upgrade_reboot_host_side(chain);
    return 0;
}

int upgrade_reboot_chips_together(upgrade_chain *chain, uint32_t argument)
{
    reboot_command(chain, argument);
    // Lowered before the wait, so a chain standing at the gate no longer counts as being in update
    // mode.
    chains_in_update_mode.fetch_sub(1, std::memory_order_relaxed);
    // The host rate may drop only after every chain has sent its reboot command. Switching earlier
    // would cut off chains still talking at the higher rate.
    speed_gate_wait_all_rebooted();
    upgrade_reboot_host_side(chain);
    return 0;
}

int upgrade_set_update_mode(upgrade_chain *chain)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_set_update_mode");
    if (int rc = upgrade_reboot_chips(chain, 0); rc != 0)
        upgrade_fatal(rc, 387);
    upgrade_pause(UPDATE_MODE_FIRST);
    std::vector<uint32_t> values;
    for (int round = 0; round < UPDATE_MODE_ROUNDS; ++round) {
        upgrade_pause(UPDATE_MODE_POLL);
        // The command is repeated in every round, so chips that were not ready for an earlier one
        // get another chance.
        write_all(chain, REG_UPDATE, UPDATE_ENTER);
        const int received = upgrade_read_regs(chain, REG_UPDATE, values);
        // The reply count has to be checked as well: a slot without an answer reads 0, which is
        // just what the odd slots are expected to hold.
        if (all_answered(chain, received) && slot_pattern(chain, values, 0x80, 0x00)) {
            applog(LOG_LEVEL_NOTICE, "boot update ok, set chips address");
            chains_in_update_mode.fetch_add(1, std::memory_order_relaxed);
            // Addresses are given out only once the whole chain is in update mode. Protection of
            // single chips depends on them later.
            set_chipaddr_by_id(chain->devid, chain->chip_addr.data(), chain->chipno);
            return 0;
        }
    }
    return 6;
}

int upgrade_set_basic_test_mode(upgrade_chain *chain)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_set_basic_test_mode");
    // The reboot argument selects the mode here, so the loop below only reads and sends no further
    // command.
    if (int rc = upgrade_reboot_chips(chain, BASIC_TEST_REBOOT); rc != 0)
        upgrade_fatal(rc, 424);
    std::vector<uint32_t> values;
    for (int round = 0; round < UPDATE_MODE_ROUNDS; ++round) {
        upgrade_pause(UPDATE_MODE_POLL);
        const int received = upgrade_read_regs(chain, REG_UPDATE, values);
        // The same register as in update mode, with another pattern: 0xFF in even slots and 0x7F
        // in odd ones. Zeros from missing answers match neither.
        if (all_answered(chain, received) && slot_pattern(chain, values, 0xFF, 0x7F)) {
            applog(LOG_LEVEL_NOTICE, "upgrade boot basic ok, set chips address");
            set_chipaddr_by_id(chain->devid, chain->chip_addr.data(), chain->chipno);
            return 0;
        }
    }
    return 6;
}

int upgrade_set_chips_baud(upgrade_chain *chain, int speed)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_set_chips_baud");
    // The chips switch first, while the host still talks at the old rate; the other way round this
    // command would not reach them. Until the host has followed, the two sides differ, so nothing
    // may be sent in between.
    write_all(chain, REG_LINK, upgrade_chip_divider(speed));
    upgrade_pause(CHIP_BAUD_SETTLE);
    dev_ctrl()->dev_config_fpga(speed);
    upgrade_pause(HOST_BAUD_SETTLE);
    return 0;
}

int upgrade_set_iic_cmd(upgrade_chain *chain, uint32_t word)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_set_iic_cmd");
    write_all(chain, REG_IIC, word);
    return 0;
}

int upgrade_read_temperature(upgrade_chain *chain)
{
    // The sensor at bus address 0x98: registers 0x00/0x15 hold the board
    // temperature's whole and fractional parts, 0x01/0x10 the chip's.
    struct step {
        uint32_t word;
        fixed_pause wait;
    };
    // Each word holds the bus address in bits 16 to 23 and the sensor register in bits 8 to 15:
    // 0x981500 is register 0x15 at 0x98. The loop depends on the order: board before chip, whole
    // part before fraction.
    constexpr std::array<step, 4> steps = {{{0x980000, SENSOR_TRANSFER},
                                            {0x981500, SENSOR_TRANSFER},
                                            {0x980100, SENSOR_TRANSFER},
                                            {0x981000, SENSOR_LAST_TRANSFER}}};
    upgrade_pause(TEMPERATURE_FIRST);
    const size_t chips = static_cast<size_t>(chain->chipno);
    std::vector<double> board(chips, 0), die(chips, 0);
    bool answered = true;
    std::vector<uint32_t> values;
    for (size_t s = 0; s < steps.size(); ++s) {
        upgrade_set_iic_cmd(chain, steps[s].word);
        upgrade_pause(steps[s].wait);
        // The read stands on the left of &&, so it still takes place after an earlier step has
        // failed. One missing answer makes the final result 3 but does not stop the remaining
        // steps.
        answered = all_answered(chain, upgrade_read_regs(chain, REG_IIC, values)) && answered;
        std::vector<double> &t = s < 2 ? board : die;
        for (size_t j = 0; j < chips; ++j) {
            const uint8_t top = top_byte(values[j]);
            if (s % 2 == 0) {
                t[j] = top;
                continue;
            }
            // The fraction counts in 256ths: a whole part of 45 followed by a top byte of 0x80
            // gives 45 + 128 / 256 = 45.5. A chip that did not answer adds 0.
            t[j] += top / 256.0;
            hal_print(s < 2 ? "temp_board: %.4f\n" : "temp_chip: %.4f\n", t[j]);
        }
    }
    if (!answered) {
        applog(LOG_LEVEL_ERR, "read temperature failed!\n");
        return 3;
    }
    return 0;
}

int upgrade_set_update_protect(upgrade_chain *chain, int chip, bool enable)
{
    applog(LOG_LEVEL_NOTICE, "%s, %s protect", "upgrade_set_update_protect",
           enable ? "enable" : "disable");
    const uint32_t value = enable ? UPDATE_PROTECT_ON : UPDATE_PROTECT_OFF;
    if (chip == UPGRADE_ALL_CHIPS) {
        write_all(chain, REG_UPDATE, value);
        return 0;
    }
    // A position past the chain's table has no chip to protect.
    if (chip < 0 || chip >= chain->chipno)
        return 0;
    // The second field is 0 here, so the command goes to the one chip with this address.
    const reg_cmd cmd = {value, 0, chain->chip_addr[static_cast<size_t>(chip)], REG_UPDATE, 0};
    set_chip_reg_by_id(chain->devid, &cmd);
    return 0;
}

int upgrade_set_parity_protect(upgrade_chain *chain, int parity, bool enable)
{
    // Parity 0 takes positions 0, 2, 4 and so on, parity 1 takes 1, 3, 5. The two calls together
    // reach each chip of the chain once.
    for (int chip = parity; chip < chain->chipno; chip += 2)
        if (int rc = upgrade_set_update_protect(chain, chip, enable); rc != 0)
            return rc;
    return 0;
}

int upgrade_erase_flash(upgrade_chain *chain, int sector, int count)
{
    applog(LOG_LEVEL_NOTICE, "%s, sector_id:%d, count:%d", "upgrade_erase_flash", sector, count);
    // The start address is a multiple of 4096, which leaves its low 12 bits free for the count.
    // Sector 16 with count 2 gives 0xF1000000 | 0x10000 | 2 = 0xF1010002.
    write_all(chain, REG_UPDATE,
              UPDATE_ERASE | ((static_cast<uint32_t>(sector) * 4096) & 0xFFFFFF) |
                  (static_cast<uint32_t>(count) & 0xFFF));
    std::vector<uint32_t> values;
    // The limit is turned into a number of polls. The time spent on the register reads comes on
    // top, so the logged milliseconds count only the pauses.
    const int rounds = upgrade_erase_limit_seconds() * 1000 / ERASE_POLL_MS;
    for (int round = 1; round <= rounds; ++round) {
        upgrade_pause(ERASE_POLL);
        const int received = upgrade_read_regs(chain, REG_FLASH_STATUS, values);
        if (all_answered(chain, received) && erase_done(chain, values)) {
            applog(LOG_LEVEL_NOTICE, "erase flash, use %d ms %s!", round * ERASE_POLL_MS, "ok");
            return 0;
        }
    }
    applog(LOG_LEVEL_NOTICE, "erase flash, use %d ms %s!", rounds * ERASE_POLL_MS, "failed");
    return 5;
}

int upgrade_set_write_page_id(upgrade_chain *chain, uint32_t page)
{
    write_all(chain, REG_PAGE, page & 0xFFFFFF);
    return 0;
}

// Sends the content first, from the page after start_page, and the header page last. If a content
// frame fails, the function returns before the header is written.
int download_bitfile(const bitfile_info &image, const device_ops *ops, upgrade_chain *chain)
{
    std::array<uint8_t, PAGE_FRAME_BYTES> frame{}; // this thread's own frame buffer
    const std::span<const uint8_t> content(image.content);
    // Set once for all content frames. The frames carry no page number, so they must go out in
    // order and without gaps.
    upgrade_set_write_page_id(chain, static_cast<uint32_t>(image.start_page + 1));
    applog(LOG_LEVEL_NOTICE, "%s send func content, total_pages:%d", "download_bitfile",
           image.total_pages);
    const int frames = bitfile_frames_sent(content.size());
    for (int page = 1; page <= frames; ++page) {
        const size_t from = static_cast<size_t>(page - 1) * PAGE_BYTES;
        // For 512 bytes, frame 3 has from = 512 and n = 0. build_page_frame then gets an empty
        // span and produces a page of zeros.
        const size_t n = from < content.size() ? std::min(PAGE_BYTES, content.size() - from) : 0;
        build_page_frame(content.subspan(from < content.size() ? from : content.size(), n), frame);
        if (!send_frame(ops, chain, frame, static_cast<int>(PAGE_FRAME_BYTES))) {
            applog(LOG_LEVEL_ERR, "send fifo not ready");
            return 3;
        }
        // Progress is measured against total_pages, so it reads 100% when the last page with file
        // data goes out.
        if (page % PROGRESS_EVERY == 0 || page == image.total_pages)
            hal_print("%s, programing(%.2f%%)...\n", "download_bitfile",
                      image.total_pages > 0 ? page * 100.0 / image.total_pages : 100.0);
    }
    // Two counts are in play: the CRC starts with total_pages, while the header page below carries
    // the number of frames sent.
    const uint16_t crc = bitfile_image_crc(content, image.total_pages);
    upgrade_set_write_page_id(chain, static_cast<uint32_t>(image.start_page));
    const auto header = build_header_page(frames, crc);
    // The header travels as the data of an ordinary page frame, so the frame's own CRC also
    // protects the image CRC inside it.
    build_page_frame(header, frame);
    applog(LOG_LEVEL_NOTICE, "%s send func header", "download_bitfile");
    if (!send_frame(ops, chain, frame, static_cast<int>(PAGE_BYTES))) {
        applog(LOG_LEVEL_ERR, "send fifo not ready");
        return 3;
    }
    applog(LOG_LEVEL_NOTICE, "%s %s %s, %dB, crc16=%04x\n", "download_bitfile", image.path.c_str(),
           image.backup_path.c_str(), static_cast<int>(content.size()), crc);
    return 0;
}

int upgrade_get_update_crc_status(upgrade_chain *chain)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_get_update_crc_status");
    std::vector<uint32_t> values;
    const int received = upgrade_read_regs(chain, REG_CRC_STATUS, values);
    // Missing answers read as 0, which would pass the check below, so they must be caught here.
    if (!all_answered(chain, received))
        return 4;
    for (int j = 0; j < chain->chipno; ++j)
        if (values[static_cast<size_t>(j)] >= 0x10000)
            return 4;
    return 0;
}

int upgrade_get_flash_status(upgrade_chain *chain)
{
    std::vector<uint32_t> values;
    const int received = upgrade_read_regs(chain, REG_FLASH_STATUS, values);
    // A single look with the same test that ends the polling in upgrade_erase_flash, and the same
    // code 5 when it does not hold.
    return all_answered(chain, received) && erase_done(chain, values) ? 0 : 5;
}

int upgrade_get_basic_status(upgrade_chain *chain, uint8_t reg, std::vector<uint32_t> &values)
{
    applog(LOG_LEVEL_NOTICE, "upgrade_get_basic_status");
    if (all_answered(chain, upgrade_read_regs(chain, reg, values)))
        return 0;
    applog(LOG_LEVEL_ERR, "ping all chips failed!");
    return 7;
}

int upgrade_set_basic_test(upgrade_chain *chain, uint8_t reg)
{
    applog(LOG_LEVEL_NOTICE, "%s %02x", "upgrade_set_basic_test", reg);
    // Writing 1 starts the test on all chips. Each chip's register going back to 0 marks its end.
    write_all(chain, reg, 1);
    std::vector<uint32_t> values;
    for (int round = 0; round < BASIC_TEST_ROUNDS; ++round) {
        upgrade_pause(BASIC_TEST_POLL);
        if (upgrade_get_basic_status(chain, reg, values) != 0)
            upgrade_fatal(7, 459);
        // The values are ORed together, so one chip that is still busy keeps the polling going.
        uint32_t any = 0;
        for (int j = 0; j < chain->chipno; ++j)
            any |= values[static_cast<size_t>(j)];
        if (any != 0)
            continue;
        applog(LOG_LEVEL_NOTICE, "=== test end ===");
        // The result register lies 4 above the control register: a test started at 0x90 leaves its
        // result at 0x94.
        const auto result_reg = static_cast<uint8_t>(reg + 4);
        if (!all_answered(chain, upgrade_read_regs(chain, result_reg, values)))
            upgrade_fatal(7, 470);
        // Only the 0x90 test has its results judged, and the verdict goes to the log alone: the
        // function returns 0 for OK and FAIL alike, so 0 means the test ended.
        if (reg == 0x90) {
            uint32_t failed = 0;
            for (int j = 0; j < chain->chipno; ++j)
                failed |= values[static_cast<size_t>(j)];
            applog(LOG_LEVEL_NOTICE, "%s %s", "upgrade_set_basic_test",
                   failed == 0 ? "OK" : "FAIL");
        }
        return 0;
    }
    // Reached when at least one chip was still busy in the last round.
    return 7;
}
