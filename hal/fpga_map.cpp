// The two board families' FPGA register maps, from logical register index to
// word offset, built at compile time from runs of consecutive registers.
#include "hal/fpga.h"

#include "hal/platform_flags.h"

namespace
{

constexpr uint32_t NONE = UINT32_MAX;

// A run of consecutive logical indices whose word offsets also run
// consecutively from q3_first / q5_first (NONE: no registers on Q5).
struct map_run {
    uint32_t first, last, q3_first, q5_first;
};

constexpr map_run runs[] = {
    {0, 0, 0, 0},          {1, 1, 1, 1},        {2, 2, 2, 2},       {3, 4, 3, 3},
    {5, 15, 6, 6},         {16, 16, 32, 16},    {17, 17, 32, 32},   {18, 23, 33, 33},
    {24, 24, 0, 0},        {25, 26, 48, 48},    {27, 27, 60, 60},   {28, 32, 62, 62},
    {33, 38, 68, 68},      {39, 41, 76, 76},    {42, 42, 80, 80},   {43, 66, 96, 96},
    {67, 71, 124, 124},    {72, 73, 129, NONE}, {74, 93, 132, 132}, {94, 101, 152, NONE},
    {102, 109, 164, NONE},
};

// Entries past index 109, and the Q5 entries of links 10..13, stay 0.
constexpr fpga_map build_map(bool q3)
{
    fpga_map map{};
    for (const map_run &run : runs) {
        uint32_t base = q3 ? run.q3_first : run.q5_first;
        if (base == NONE)
            continue;
        for (uint32_t i = run.first; i <= run.last; ++i)
            map[i] = base + (i - run.first);
    }
    return map;
}

constexpr fpga_map q3_map_value = build_map(true);
constexpr fpga_map q5_map_value = build_map(false);

} // namespace

const fpga_map q3_fpga_map = q3_map_value;
const fpga_map q5_fpga_map = q5_map_value;

static_assert(q3_map_value[17] == 32 && q3_map_value[16] == 32 && q5_map_value[16] == 16);
static_assert(q3_map_value[109] == 171 && q5_map_value[109] == 0 && q5_map_value[93] == 151);

const fpga_map &fpga_active_map()
{
    return platform_is_q3.load(std::memory_order_relaxed) ? q3_fpga_map : q5_fpga_map;
}
