// The upgrade tool's fixed pauses and poll limits in one place, each with
// the reason for its length. The values are those the chips and the PIC
// controllers were driven with from the start; changing one changes what
// the hardware sees. Entries marked SCALES are idle waits that
// TALVERN_PAUSE_SCALE shortens in tests (core/test_timing.h); KEPT ones end
// on the hardware's own time or set a poll rate. The PIC's per-command
// waits stay in the command table of upgrade/pic16f1704.cpp, one row per
// command: its reply wait is kept, its pause after the reply scales.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/test_timing.h"

namespace upgrade_timing
{
using ms = std::chrono::milliseconds;

// ---- waking a board's PIC (main) ----
// After opening the I2C context, before the first PIC command: lets the
// FPGA's I2C master settle on the new slave address.
inline constexpr fixed_pause PIC_OPEN_SETTLE{ms(10), SCALES};
// The chain held in reset before the DC-DC converter is switched on, so the
// chips power up from reset.
inline constexpr fixed_pause RESET_BEFORE_DC_DC{ms(300), SCALES};
// The converter's output settles before the chain leaves reset.
inline constexpr fixed_pause DC_DC_SETTLE{ms(300), SCALES};
// After a board is woken, before its upgrade thread talks to the chips:
// the chips' power-on time.
inline constexpr fixed_pause BOARD_POWER_ON{ms(1000), SCALES};
// Heart beats: the PIC powers its board down when they stop.
inline constexpr std::chrono::seconds HEART_BEAT_PERIOD{10};

// ---- the chips' flash update (flash.cpp, flow.cpp) ----
// A synchronous register read waits this long for every chip's reply.
inline constexpr int64_t READ_TIMEOUT_MS = 2000;
// After the reboot command: the chips restart before the host side of the
// link changes speed.
inline constexpr fixed_pause REBOOT_SETTLE{ms(100), SCALES};
// Before the first update-mode command, and between the rounds that repeat
// it: a rebooting chip takes the command only once its loader runs.
inline constexpr fixed_pause UPDATE_MODE_FIRST{ms(10), SCALES};
inline constexpr fixed_pause UPDATE_MODE_POLL{ms(10), KEPT};
// Rounds of that poll (10 s in all) before the update mode counts as failed.
inline constexpr int UPDATE_MODE_ROUNDS = 1000;
// After the chip side of the link changes speed, before the host side
// follows: every chip must have taken the new divider.
inline constexpr fixed_pause CHIP_BAUD_SETTLE{ms(1000), SCALES};
// After the host side changes speed: the FPGA's link restarts.
inline constexpr fixed_pause HOST_BAUD_SETTLE{ms(100), SCALES};
// Before the first temperature command: the link has just changed speed.
inline constexpr fixed_pause TEMPERATURE_FIRST{ms(100), SCALES};
// After each I2C command of the temperature read: the chips' I2C bridge
// completes the transfer to the sensor (the last register is read sooner).
inline constexpr fixed_pause SENSOR_TRANSFER{ms(500), KEPT};
inline constexpr fixed_pause SENSOR_LAST_TRANSFER{ms(200), KEPT};
// Between the erase status polls: a 64 KiB sector takes hundreds of ms.
inline constexpr int ERASE_POLL_MS = 500;
inline constexpr fixed_pause ERASE_POLL{ms(ERASE_POLL_MS), KEPT};
// An erase that has not finished after this long never will (the chip is
// stuck); TALVERN_UPGRADE_ERASE_LIMIT_SECONDS shortens it for tests.
inline constexpr int ERASE_LIMIT_SECONDS = 100;
// While the transmit FIFO has no room for a frame: it drains a frame in
// under a millisecond at 3,125,000 baud.
inline constexpr fixed_pause FIFO_ROOM_POLL{ms(1), KEPT};
// Between a page frame's two parts: the FIFO takes the first 128 bytes.
inline constexpr fixed_pause FRAME_PART_GAP{ms(1), KEPT};
// After a frame's second part the transmit FIFO (255 bytes) holds 135 bytes
// and has no room yet for the next frame's first part; the link drains the
// few bytes missing in about 30 us at 3,125,000 baud. Waiting that long
// here spares the sender's much longer poll for free space.
inline constexpr fixed_pause AFTER_FRAME{std::chrono::microseconds(50), KEPT};
// After the last page, before protection goes back on: the chips finish
// writing the header page (the slower 921600 flow waits a whole second).
inline constexpr fixed_pause LAST_PAGE_WRITE{ms(100), KEPT};
inline constexpr fixed_pause LAST_PAGE_WRITE_SLOW{ms(1000), KEPT};
// The basic test: polls 200 ms apart, 100 of them (20 s) before it fails.
inline constexpr fixed_pause BASIC_TEST_POLL{ms(200), KEPT};
inline constexpr int BASIC_TEST_ROUNDS = 100;
// After the temperature offsets are written to a PIC: it stores them in
// its flash.
inline constexpr fixed_pause PIC_OFFSETS_STORE{ms(100), KEPT};
} // namespace upgrade_timing

// Reads the settings that shorten the limits above for tests (once, at
// start; a value that is not the default is logged).
void upgrade_timings_init();
// The stuck-erase limit in force, in seconds (100 unless
// TALVERN_UPGRADE_ERASE_LIMIT_SECONDS says otherwise).
int upgrade_erase_limit_seconds();
// The tool's one fixed pause: the entry's length, scaled when it SCALES.
void upgrade_pause(const fixed_pause &pause);
