// The upgrade tool's fixed pauses and poll limits in one place, each with
// the reason for its length. The values are those the chips and the PIC
// controllers were driven with from the start; changing one changes what
// the hardware sees. The PIC's per-command waits stay in the command table
// of upgrade/pic16f1704.cpp, one row per command.
#pragma once

#include <chrono>
#include <cstdint>

namespace upgrade_timing
{
using ms = std::chrono::milliseconds;

// ---- waking a board's PIC (main) ----
// After opening the I2C context, before the first PIC command: lets the
// FPGA's I2C master settle on the new slave address.
inline constexpr ms PIC_OPEN_SETTLE{10};
// The chain held in reset before the DC-DC converter is switched on, so the
// chips power up from reset.
inline constexpr ms RESET_BEFORE_DC_DC{300};
// The converter's output settles before the chain leaves reset.
inline constexpr ms DC_DC_SETTLE{300};
// After a board is woken, before its upgrade thread talks to the chips:
// the chips' power-on time.
inline constexpr ms BOARD_POWER_ON{1000};
// Heart beats: the PIC powers its board down when they stop.
inline constexpr std::chrono::seconds HEART_BEAT_PERIOD{10};

// ---- the chips' flash update (flash.cpp, flow.cpp) ----
// A synchronous register read waits this long for every chip's reply.
inline constexpr int64_t READ_TIMEOUT_MS = 2000;
// After the reboot command: the chips restart before the host side of the
// link changes speed.
inline constexpr ms REBOOT_SETTLE{100};
// Before the first update-mode command, and between the rounds that repeat
// it: a rebooting chip takes the command only once its loader runs.
inline constexpr ms UPDATE_MODE_FIRST{10};
inline constexpr ms UPDATE_MODE_POLL{10};
// Rounds of that poll (10 s in all) before the update mode counts as failed.
inline constexpr int UPDATE_MODE_ROUNDS = 1000;
// After the chip side of the link changes speed, before the host side
// follows: every chip must have taken the new divider.
inline constexpr ms CHIP_BAUD_SETTLE{1000};
// After the host side changes speed: the FPGA's link restarts.
inline constexpr ms HOST_BAUD_SETTLE{100};
// Before the first temperature command: the link has just changed speed.
inline constexpr ms TEMPERATURE_FIRST{100};
// After each I2C command of the temperature read: the chips' I2C bridge
// completes the transfer to the sensor (the last register is read sooner).
inline constexpr ms SENSOR_TRANSFER{500};
inline constexpr ms SENSOR_LAST_TRANSFER{200};
// Between the erase status polls: a 64 KiB sector takes hundreds of ms.
inline constexpr int ERASE_POLL_MS = 500;
// An erase that has not finished after this long never will (the chip is
// stuck); TALVERN_UPGRADE_ERASE_LIMIT_SECONDS shortens it for tests.
inline constexpr int ERASE_LIMIT_SECONDS = 100;
// While the transmit FIFO has no room for a frame: it drains a frame in
// under a millisecond at 3,125,000 baud.
inline constexpr ms FIFO_ROOM_POLL{1};
// Between a page frame's two parts: the FIFO takes the first 128 bytes.
inline constexpr ms FRAME_PART_GAP{1};
// After a frame's second part the transmit FIFO (255 bytes) holds 135 bytes
// and has no room yet for the next frame's first part; the link drains the
// few bytes missing in about 30 us at 3,125,000 baud. Waiting that long
// here spares the sender's much longer poll for free space.
inline constexpr std::chrono::microseconds AFTER_FRAME{50};
// After the last page, before protection goes back on: the chips finish
// writing the header page (the slower 921600 flow waits a whole second).
inline constexpr ms LAST_PAGE_WRITE{100};
inline constexpr ms LAST_PAGE_WRITE_SLOW{1000};
// The basic test: polls 200 ms apart, 100 of them (20 s) before it fails.
inline constexpr ms BASIC_TEST_POLL{200};
inline constexpr int BASIC_TEST_ROUNDS = 100;
// After the temperature offsets are written to a PIC: it stores them in
// its flash.
inline constexpr ms PIC_OFFSETS_STORE{100};
} // namespace upgrade_timing

// Reads the settings that shorten the limits above for tests (once, at
// start; a value that is not the default is logged).
void upgrade_timings_init();
// The stuck-erase limit in force, in seconds (100 unless
// TALVERN_UPGRADE_ERASE_LIMIT_SECONDS says otherwise).
int upgrade_erase_limit_seconds();
// The tool's one fixed pause.
void upgrade_pause(std::chrono::microseconds how_long);
