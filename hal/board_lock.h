// One program at a time on a board: the daemon and the upgrade tool take an
// exclusive lock beside the FPGA device before touching the hardware, so a
// second one is refused instead of re-initialising the chains under the first.
#pragma once

#include <string>

// The lock file: the FPGA device path (fpga_device_path()) plus ".lock",
// e.g. "/dev/axi_fpga_dev.lock".
std::string board_lock_path();

// Takes flock(LOCK_EX | LOCK_NB) on the lock file (created 0644 when
// missing) and writes this process's id into it as text. true when held;
// the lock then lasts until board_lock_release or the end of the process,
// however it ends. Otherwise false with `error` set to the message to
// print: "board in use by process N" when another process holds it, or
// what kept the lock file from being opened or locked.
bool board_lock_acquire(std::string &error);
// The same on a lock file of the caller's choosing.
bool board_lock_acquire_at(const std::string &path, std::string &error);
// Gives the lock up (nothing when not held).
void board_lock_release();
