// The HAL's fixed pauses and poll limits, each with the reason for its
// length. Entries marked SCALES are idle waits that TALVERN_PAUSE_SCALE
// shortens in tests; see core/test_timing.h.
#pragma once

#include <chrono>

#include "core/test_timing.h"

namespace hal_timings
{

using namespace std::chrono_literals;

// A chain's reset line (and the board's) is held low this long: what the
// hash chips need to see a reset.
inline constexpr fixed_pause RESET_PULSE{100ms, SCALES};

// The FPGA's own reset: its busy bit is read every period; it normally
// clears within a few polls, and a board whose reset never finishes is
// reported after the limit so that the link checks that follow report the
// dead hardware instead of a hang.
inline constexpr fixed_pause FPGA_RESET_POLL{100ms, SCALES};
inline constexpr int FPGA_RESET_POLL_LIMIT = 50;

// The UART send path polls the free space and the busy bit every 3 ms, 21
// and 22 times at most: a full transmit FIFO drains in that time at the
// slowest link speed. They end as soon as the FIFO has room.
inline constexpr fixed_pause UART_POLL{3ms, KEPT};
inline constexpr int UART_FREE_SPACE_WAITS = 21;
inline constexpr int UART_BUSY_WAITS = 22;
// After the receive FIFO is emptied, and between the two halves of a
// flush: lets the bytes still on the wire arrive and be dropped with the
// rest.
inline constexpr fixed_pause UART_FLUSH_SETTLE{10ms, KEPT};
// When the receive buffer cannot be allocated: gives the system a moment
// before the caller tries again.
inline constexpr fixed_pause UART_NO_MEMORY_PAUSE{500ms, KEPT};

// The I2C master: 601 reads 5 ms apart (about 3 s), what the slowest
// sensor transaction needs; ends as soon as the master is ready.
inline constexpr fixed_pause I2C_POLL{5ms, KEPT};

// The tachometer register shows one fan per read; a miss is retried after
// 10 ms, 6 times, which covers every fan the multiplexer cycles through.
inline constexpr fixed_pause FAN_TACH_RETRY{10ms, KEPT};
inline constexpr int FAN_TACH_TRIES = 6;

// The key poller and the LED blinker look every 200 ms: fast enough for a
// finger on a key and an eye on an LED.
inline constexpr fixed_pause GPIO_POLL{200ms, KEPT};
inline constexpr fixed_pause LED_BLINK_TICK{200ms, KEPT};

} // namespace hal_timings
