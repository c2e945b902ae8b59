// Tests of the FPGA register maps: the documented offsets of both board
// families, the family switch and the link registers.
#include <gtest/gtest.h>

#include "hal/fpga.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"

namespace
{

// Both ends of every documented row of the register map (logical index,
// word offset on Q3, word offset on Q5; 0 where Q5 has no register), and the
// registers other parts name: I2C master 11 -> 12, chain resets 12 -> 13,
// link speeds 14 -> 15, FPGA reset 17 -> 32, PWM 18 -> 33.
struct map_point {
    uint32_t index, q3, q5;
};
constexpr map_point documented[] = {
    {0, 0, 0},     {1, 1, 1},      {2, 2, 2},      {3, 3, 3},      {4, 4, 4},      {5, 6, 6},
    {11, 12, 12},  {12, 13, 13},   {14, 15, 15},   {15, 16, 16},   {16, 32, 16},   {17, 32, 32},
    {18, 33, 33},  {23, 38, 38},   {24, 0, 0},     {25, 48, 48},   {26, 49, 49},   {27, 60, 60},
    {28, 62, 62},  {32, 66, 66},   {33, 68, 68},   {38, 73, 73},   {39, 76, 76},   {41, 78, 78},
    {42, 80, 80},  {43, 96, 96},   {66, 119, 119}, {67, 124, 124}, {71, 128, 128}, {72, 129, 0},
    {73, 130, 0},  {74, 132, 132}, {93, 151, 151}, {94, 152, 0},   {101, 159, 0},  {102, 164, 0},
    {109, 171, 0}, {110, 0, 0},    {164, 0, 0},
};

TEST(FpgaMap, DocumentedOffsets)
{
    ASSERT_EQ(q3_fpga_map.size(), 165u);
    ASSERT_EQ(q5_fpga_map.size(), 165u);
    for (const map_point &p : documented) {
        EXPECT_EQ(q3_fpga_map[p.index], p.q3) << "Q3 index " << p.index;
        EXPECT_EQ(q5_fpga_map[p.index], p.q5) << "Q5 index " << p.index;
    }
    // Inside a row the offsets run on one by one, so a slip anywhere shows
    // as a step other than 1 between documented ends.
    for (uint32_t i = 44; i <= 66; ++i)
        EXPECT_EQ(q3_fpga_map[i], q3_fpga_map[i - 1] + 1) << i;
    for (uint32_t i = 110; i < 165; ++i)
        EXPECT_EQ(q3_fpga_map[i] | q5_fpga_map[i], 0u) << i;
}

TEST(FpgaMap, FamilySwitchSelectsTheMap)
{
    platform_is_q3 = 1;
    EXPECT_EQ(&fpga_active_map(), &q3_fpga_map);
    platform_is_q3 = 0;
    EXPECT_EQ(&fpga_active_map(), &q5_fpga_map);
}

// The link table against the documented rows of a few links, and the Q5
// map giving links 10..13 no registers at all.
TEST(FpgaMap, LinkRegisters)
{
    struct row {
        int link;
        uart_link_regs regs;
    } rows[] = {
        {0, {43, 24, 47, 48, 67, 16, 74, 75}},     {3, {43, 0, 53, 54, 68, 0, 80, 81}},
        {9, {45, 16, 65, 66, 71, 0, 92, 93}},      {10, {45, 8, 94, 95, 72, 16, 102, 103}},
        {13, {46, 16, 100, 101, 73, 0, 108, 109}},
    };
    for (const row &r : rows) {
        const uart_link_regs &t = uart_link_table[static_cast<size_t>(r.link)];
        EXPECT_EQ(t.free_space_reg, r.regs.free_space_reg) << r.link;
        EXPECT_EQ(t.free_space_shift, r.regs.free_space_shift) << r.link;
        EXPECT_EQ(t.tx_control, r.regs.tx_control) << r.link;
        EXPECT_EQ(t.tx_data, r.regs.tx_data) << r.link;
        EXPECT_EQ(t.rx_count_reg, r.regs.rx_count_reg) << r.link;
        EXPECT_EQ(t.rx_count_shift, r.regs.rx_count_shift) << r.link;
        EXPECT_EQ(t.rx_control, r.regs.rx_control) << r.link;
        EXPECT_EQ(t.rx_data, r.regs.rx_data) << r.link;
    }
    for (int link = 10; link < UART_LINK_COUNT; ++link) {
        const uart_link_regs &t = uart_link_table[static_cast<size_t>(link)];
        for (uint32_t reg : {t.tx_control, t.tx_data, t.rx_control, t.rx_data})
            EXPECT_EQ(q5_fpga_map[reg], 0u) << "link " << link;
        EXPECT_NE(q3_fpga_map[t.tx_control], 0u) << "link " << link;
    }
}

} // namespace
