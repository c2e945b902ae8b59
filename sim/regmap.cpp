// The emulator's own FPGA register layout: both board families' maps from
// logical register to word offset, and the link registers' fields.
#include "sim/regmap.h"

namespace
{

constexpr uint32_t ABSENT = UINT32_MAX;

// Stretches of logical registers whose word offsets run on consecutively.
struct stretch {
    uint32_t first_logical;
    uint32_t last_logical;
    uint32_t q3_word; // word offset of first_logical on each family
    uint32_t q5_word; // ABSENT: no such registers on Q5
};

constexpr stretch STRETCHES[] = {
    {0, 4, 0, 0},  // configuration, fan speed, plug mask, 3, 4
    {5, 15, 6, 6}, // I2C master 11, chain reset 12, link speed 14
    {16, 16, 32, 16},
    {17, 17, 32, 32}, // FPGA reset
    {18, 23, 33, 33}, // PWM 18
    {24, 24, 0, 0},
    {25, 26, 48, 48},
    {27, 27, 60, 60},
    {28, 32, 62, 62},
    {33, 38, 68, 68},
    {39, 41, 76, 76},
    {42, 42, 80, 80},
    {43, 66, 96, 96},        // transmit free space; transmit control/data of links 0..9
    {67, 71, 124, 124},      // receive counts of links 0..9
    {72, 73, 129, ABSENT},   // receive counts of links 10..13
    {74, 93, 132, 132},      // receive control/data of links 0..9
    {94, 101, 152, ABSENT},  // transmit control/data of links 10..13
    {102, 109, 164, ABSENT}, // receive control/data of links 10..13
};

constexpr sim_fpga_map make_map(bool q3)
{
    sim_fpga_map map{};
    for (const stretch &s : STRETCHES) {
        uint32_t word = q3 ? s.q3_word : s.q5_word;
        if (word == ABSENT)
            continue;
        for (uint32_t logical = s.first_logical; logical <= s.last_logical; ++logical)
            map[logical] = word + (logical - s.first_logical);
    }
    return map;
}

} // namespace

const sim_fpga_map sim_q3_map = make_map(true);
const sim_fpga_map sim_q5_map = make_map(false);

sim_link_regs sim_link_regs_of(int link)
{
    const auto n = static_cast<uint32_t>(link);
    const uint32_t tx = n < 10 ? 47 + 2 * n : 94 + 2 * (n - 10);
    const uint32_t rx = n < 10 ? 74 + 2 * n : 102 + 2 * (n - 10);
    return {
        43 + n / 4, 24 - 8 * static_cast<int>(n % 4), tx, tx + 1, 67 + n / 2, n % 2 ? 0 : 16, rx,
        rx + 1};
}

uint32_t sim_baud_of_code(uint32_t code)
{
    for (const sim_baud_code &entry : sim_baud_codes)
        if (entry.code == code)
            return entry.baud;
    return SIM_BAUD_OTHER;
}

bool sim_baud_known(uint32_t baud)
{
    if (baud == SIM_BAUD_OTHER)
        return true;
    for (const sim_baud_code &entry : sim_baud_codes)
        if (entry.baud == baud)
            return true;
    return false;
}

uint32_t sim_chip_baud_of_misc(uint32_t misc)
{
    struct setting {
        uint32_t divider;    // bits 15..8
        uint32_t multiplier; // bits 7..6
        uint32_t baud;
    };
    constexpr setting SETTINGS[] = {
        {26, 3, 115200}, {6, 3, 460800},  {2, 3, 921600},   {1, 3, 1562500},
        {0, 3, 3125000}, {0, 1, 6250000}, {0, 0, 12500000},
    };
    const uint32_t divider = misc >> 8 & 0xFF;
    const uint32_t multiplier = misc >> 6 & 0x3;
    for (const setting &s : SETTINGS)
        if (s.divider == divider && s.multiplier == multiplier)
            return s.baud;
    return SIM_BAUD_OTHER;
}
