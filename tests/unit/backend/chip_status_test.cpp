// Tests of the chip speed test: each chip graded from its nonce count, the
// counters restarted, and the printed counts and threshold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/runtime.h"
#include "backend/setup.h"

namespace
{

// A four-chip chain with the per-chip arrays backend_init_base makes.
struct counted_chain {
    backend_runtime rt{backend_template_vbk};

    counted_chain(std::vector<uint32_t> counts, uint32_t detected_mask)
    {
        rt.chip_num = static_cast<int32_t>(counts.size());
        rt.chip_nonce_count = std::make_unique<std::atomic<uint32_t>[]>(counts.size());
        for (size_t i = 0; i < counts.size(); ++i)
            rt.chip_nonce_count[i] = counts[i];
        rt.chip_bitmask = std::make_unique<std::atomic<uint32_t>[]>((counts.size() + 31) / 32);
        rt.chip_bitmask[0] = detected_mask;
    }

    std::vector<uint32_t> counts() const
    {
        std::vector<uint32_t> c;
        for (int32_t i = 0; i < rt.chip_num; ++i)
            c.push_back(rt.chip_nonce_count[i].load());
        return c;
    }
};

struct speed_case {
    const char *name;
    std::vector<uint32_t> counts;
    uint32_t detected;
    std::vector<uint32_t> status;
    int result;
};

class ChipSpeedTest : public ::testing::TestWithParam<speed_case>
{
};

TEST_P(ChipSpeedTest, GradesEachChipAndRestartsTheCounters)
{
    const speed_case &c = GetParam();
    counted_chain chain(c.counts, c.detected);
    std::vector<uint32_t> status(c.counts.size(), 0xEEEE);
    ::testing::internal::CaptureStdout();
    const int r = chip_speed_test(&chain.rt, status.data());
    ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(r, c.result);
    EXPECT_EQ(status, c.status);
    // Detected chips start counting again; a missing chip keeps its count.
    std::vector<uint32_t> after(c.counts.size(), 0);
    for (size_t i = 0; i < after.size(); ++i)
        if (!(c.detected >> i & 1u))
            after[i] = c.counts[i];
    EXPECT_EQ(chain.counts(), after);
}

INSTANTIATE_TEST_SUITE_P(Chains, ChipSpeedTest,
                         ::testing::Values(
                             // Average 41, threshold 5: a count equal to the threshold is slow.
                             speed_case{"slow_and_silent", {80, 80, 5, 0}, 0xF, {0, 0, 3, 2}, 3},
                             speed_case{"all_healthy", {10, 9, 12, 11}, 0xF, {0, 0, 0, 0}, 0},
                             // A chip that missed the address scan is missing whatever it counted.
                             speed_case{"missing_chip", {80, 80, 80, 80}, 0xB, {0, 0, 1, 0}, 3},
                             speed_case{"nothing_yet", {0, 0, 0, 0}, 0xF, {2, 2, 2, 2}, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ChipSpeedTestOutput, PrintsCountsAndThreshold)
{
    counted_chain chain({80, 80, 5, 0}, 0xF);
    std::vector<uint32_t> status(4);
    ::testing::internal::CaptureStdout();
    chip_speed_test(&chain.rt, status.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "asic 0 nonce count 80\nasic 1 nonce count 80\nasic 2 nonce count 5\n"
              "asic 3 nonce count 0\navg nonce count 5\n");
}

struct status_case {
    const char *name;
    const backend_template *tmpl;
};

class GetChipStatus : public ::testing::TestWithParam<status_case>
{
};

// No algorithm's query may overwrite what the nonce counters found: a chip
// that went silent must stay visible in the chip text.
TEST_P(GetChipStatus, KeepsTheSpeedTestStates)
{
    const status_case &c = GetParam();
    backend_runtime rt(*c.tmpl);
    std::vector<uint32_t> status(static_cast<size_t>(rt.chip_num) + 1, CHIP_STATUS_SLOW);
    EXPECT_EQ(rt.get_chip_status(&rt, status.data()), 0);

    EXPECT_EQ(status, std::vector<uint32_t>(status.size(), CHIP_STATUS_SLOW));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, GetChipStatus,
                         ::testing::Values(status_case{"grin29", &backend_template_grin29},
                                           status_case{"beam", &backend_template_beam},
                                           status_case{"vbk", &backend_template_vbk},
                                           status_case{"ae", &backend_template_ae}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
