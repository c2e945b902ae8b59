// The emulator's own log lines go to standard error, so that standard
// output carries only the environment lines and "ready".
#pragma once

void sim_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
