#include <gtest/gtest.h>

#include "hal/fpga.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"

namespace
{

constexpr uint32_t NONE = UINT32_MAX;

// The register map as the board documentation lists it: runs of logical
// indices and the word offset each run starts at on Q3 and on Q5.
struct map_row {
    uint32_t first, last, q3, q5;
};
constexpr map_row documented[] = {
    {0, 0, 0, 0},          {1, 1, 1, 1},        {2, 2, 2, 2},       {3, 4, 3, 3},
    {5, 15, 6, 6},         {16, 16, 32, 16},    {17, 17, 32, 32},   {18, 23, 33, 33},
    {24, 24, 0, 0},        {25, 26, 48, 48},    {27, 27, 60, 60},   {28, 32, 62, 62},
    {33, 38, 68, 68},      {39, 41, 76, 76},    {42, 42, 80, 80},   {43, 66, 96, 96},
    {67, 71, 124, 124},    {72, 73, 129, NONE}, {74, 93, 132, 132}, {94, 101, 152, NONE},
    {102, 109, 164, NONE},
};

TEST(FpgaMap, EveryEntryOfBothMaps)
{
    ASSERT_EQ(q3_fpga_map.size(), 165u);
    ASSERT_EQ(q5_fpga_map.size(), 165u);
    std::array<bool, 165> seen{};
    for (const map_row &row : documented) {
        for (uint32_t i = row.first; i <= row.last; ++i) {
            seen[i] = true;
            EXPECT_EQ(q3_fpga_map[i], row.q3 + (i - row.first)) << "Q3 index " << i;
            EXPECT_EQ(q5_fpga_map[i], row.q5 == NONE ? 0 : row.q5 + (i - row.first))
                << "Q5 index " << i;
        }
    }
    for (uint32_t i = 110; i < 165; ++i) {
        EXPECT_EQ(q3_fpga_map[i], 0u) << i;
        EXPECT_EQ(q5_fpga_map[i], 0u) << i;
        seen[i] = true;
    }
    for (uint32_t i = 0; i < 165; ++i)
        EXPECT_TRUE(seen[i]) << "index " << i << " not covered";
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
