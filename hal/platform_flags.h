// Process-wide facts that platform bring-up establishes and the register
// layer consults: whether the platform is up, and which board family the
// controller belongs to (it selects the FPGA register map).
#pragma once

#include <atomic>

// 1 for the first board family (Q3), 0 for the second (Q5, the default
// until bring-up has read the plug register).
extern std::atomic<int> platform_is_q3;
// Set by platform bring-up once everything is ready; the links refuse to
// start before it.
extern std::atomic<bool> platform_inited;
