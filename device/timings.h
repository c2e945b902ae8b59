// The device layer's fixed pauses, each with the reason for its length.
// Entries marked SCALES are idle waits that TALVERN_PAUSE_SCALE shortens in
// tests; see core/test_timing.h.
#pragma once

#include <chrono>

#include "core/test_timing.h"

namespace device_timings
{

using namespace std::chrono_literals;

// After the host side of the links is given a new speed code: the FPGA's
// serial ports need it to settle at the new rate before a byte is sent.
inline constexpr fixed_pause CONFIG_SETTLE{100ms, SCALES};
// A soft reset empties the link, waits this long for the bytes the chips
// were still sending, and empties it again, so no stale reply is read as
// an answer to what comes next.
inline constexpr fixed_pause DRAIN_PAUSE{1s, SCALES};

} // namespace device_timings
