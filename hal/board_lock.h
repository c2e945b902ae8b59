// The board lock: one process at a time drives a board's chains. The mining
// daemon and the upgrade tool take it before they touch the hardware.
#pragma once

#include <string>

// Takes the exclusive lock on the FPGA device path plus ".lock" (created
// 0644 when missing) and writes this process's id into it. The lock is held
// until the process ends. On failure returns false with `error` saying why:
// "board in use by process N" when another process holds it.
bool board_lock_acquire(std::string &error);
