// The backend's fixed pauses and waits, in one place, each with the reason
// for its length. Entries marked SCALES are idle waits that
// TALVERN_PAUSE_SCALE shortens in tests; KEPT ones end on an event or set
// a poll rate, and keep their length.
#pragma once

#include <chrono>

#include "core/test_timing.h"

namespace backend_timings
{

using namespace std::chrono_literals;

// Around the power-off, power-on and hard reset of a chain at start-up.
// The chains come up behind a 1 s settle of their supplies; on the board
// family where those operations do nothing the pauses are kept all the
// same, so start-up looks the same on both.
inline constexpr fixed_pause POWER_PAUSE{1s, SCALES};

// After each chain is told a new link speed, and after the host side
// follows: the chips' receivers need this long to switch over.
inline constexpr fixed_pause BAUD_SWITCH_PAUSE{10ms, SCALES};

// How long a ping waits for replies. It asks for 256 (every address a
// chain can have), so on a real chain it always runs out: 2 s is what a
// full chain of the slowest chips needs to answer at the lowest speed.
// The link-speed detection spends it once for every speed that gets no
// answer. Scaled, it stays at least 1 s: the first reply has to pass the
// receive thread's longest back-off and then the receive and sort threads,
// and on a loaded test machine 500 ms once was not enough for that at the
// right speed (every speed then failed, and start-up with it). Each 500 ms
// more costs a start-up on the emulated board 2.5 s (its chips power up at
// the fifth speed tried), so the floor is no higher than this.
inline constexpr fixed_pause PING_WAIT{2s, SCALES, 1s};
// How long a register read waits for the replies it expects; ends as soon
// as they are in.
inline constexpr fixed_pause REGISTER_REPLY_WAIT{2s, KEPT};
// The address scan waits for one reply per expected chip; ends as soon as
// they are in.
inline constexpr fixed_pause ADDRESS_SCAN_WAIT{2s, KEPT};

// Between polls of the register FIFO's room before a command (it has room
// for far more than one command, so this almost never runs).
inline constexpr fixed_pause REG_FIFO_POLL{10ms, KEPT};
// After the broadcast that makes every chip inactive, before addressing:
// the chips need it to leave the chain open for the address commands.
inline constexpr fixed_pause INACTIVE_SETTLE{10ms, SCALES};
// Before each address command: a chip takes its address and passes the
// chain on to the next one within this time.
inline constexpr fixed_pause ADDRESS_PACE{100ms, SCALES};

// After every core enable or disable write: the chips need this long to
// switch a core.
inline constexpr fixed_pause CORE_WRITE_PAUSE{20ms, SCALES};
// ... and this long once all cores are off, before they are configured.
inline constexpr fixed_pause CORES_OFF_SETTLE{2s, SCALES};

// The receive thread's back-off while the link has nothing: doubled from
// the minimum up to the maximum, back to the minimum on the first bytes,
// so an idle chain costs little CPU and a busy one is read at once.
inline constexpr fixed_pause RECEIVE_BACKOFF_MIN{64us, KEPT};
inline constexpr fixed_pause RECEIVE_BACKOFF_MAX{200ms, KEPT};
static_assert(PING_WAIT.floor >= 2 * RECEIVE_BACKOFF_MAX.length,
              "a scaled ping must outlast the receive back-off");

// A sender waiting for room in the work FIFO polls this often and gives up
// after the patience: many times what the slowest link needs to drain a
// whole packet.
inline constexpr fixed_pause WORK_FIFO_ROOM_POLL{100us, KEPT};
inline constexpr fixed_pause WORK_FIFO_ROOM_PATIENCE{1s, KEPT};

} // namespace backend_timings
