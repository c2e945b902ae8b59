// The heart-beat threads of the upgrade tool: one per board, telling its PIC
// that the host is alive, until the end of the run.
#pragma once

#include <thread>

// Starts a board's heart-beat thread on the board's I2C handle; false when
// the thread could not be made.
bool heart_beat_start(std::thread *thread, int index, int handle);
// Asks every heart-beat thread to end (they end within one beat).
void heart_beat_stop_all();
