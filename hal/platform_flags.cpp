#include "hal/platform_flags.h"

std::atomic<int> platform_is_q3{0};
std::atomic<bool> platform_inited{false};
