// Facts platform bring-up establishes for the register layer: whether the
// platform is up and which board family (and so which register map) it is.
#include "hal/platform_flags.h"

std::atomic<int> platform_is_q3{0};
std::atomic<bool> platform_inited{false};
