// The emulator's fans and thermal model on the board's own clock: the
// tachometer multiplexing, the PWM duty and spin-up, and temperatures that
// follow ambient, fan speed and work with their lag.
#include <gtest/gtest.h>

#include <cmath>

#include "sim/board.h"
#include "sim/hw.h"

namespace
{

constexpr sim_ns S = 1000000000;
constexpr uint32_t WORD_TACH = 1;
constexpr uint32_t WORD_PWM = 33;

struct thermal_board : testing::Test {
    std::unique_ptr<sim_board> board;
    void SetUp() override
    {
        sim_options opt;
        opt.slots = {0};
        opt.chips = 2;
        opt.timing = false; // no directory: no GPIO files, the fans count as powered
        board = board_create(opt);
    }
    sim_chip &chip(int i) { return board->links[0].chain->chips[static_cast<size_t>(i)]; }
    double target(int i) { return thermal_target(*board, *board->links[0].chain, chip(i)); }
};

TEST_F(thermal_board, TachometerShowsEachFanInTurnAndFollowsTheDuty)
{
    board_write(*board, WORD_PWM, 100u << 16);
    hw_advance(*board, 30 * S); // long after the spin-up
    const uint32_t a = board_read(*board, WORD_TACH), b = board_read(*board, WORD_TACH);
    EXPECT_EQ(a, 0u << 8 | 50u); // 6000 rpm / 120
    EXPECT_EQ(b, 1u << 8 | 50u);

    board->hw->fans[0].state = fan_state::notach;
    EXPECT_EQ(board_read(*board, WORD_TACH) >> 8, 1u);
    EXPECT_EQ(board_read(*board, WORD_TACH) >> 8, 1u);
    board->hw->fans[1].state = fan_state::notach;
    EXPECT_EQ(board_read(*board, WORD_TACH), 0x700u);

    // Half duty: the fans run down to 3000 rpm with a lag of seconds.
    board->hw->fans[0].state = board->hw->fans[1].state = fan_state::ok;
    board_write(*board, WORD_PWM, 50u << 16 | 50u);
    hw_advance(*board, 31 * S);
    const double after_one_second = board->hw->fans[0].rpm;
    EXPECT_GT(after_one_second, 3300);
    EXPECT_LT(after_one_second, 5700);
    hw_advance(*board, 60 * S);
    EXPECT_NEAR(board->hw->fans[0].rpm, 3000, 1);
    board->hw->fans[1].state = fan_state::stopped;
    hw_advance(*board, 120 * S);
    EXPECT_NEAR(board->hw->fans[1].rpm, 0, 1);
}

TEST_F(thermal_board, TemperaturesFollowAmbientFansAndWorkWithALag)
{
    hw_advance(*board, 600 * S); // settled at 25 degrees, half duty, idle chips
    const double idle = target(0);
    EXPECT_NEAR(chip(0).temp_chip, idle, 0.01);
    EXPECT_GT(idle, 25);
    EXPECT_LT(chip(0).temp_board, chip(0).temp_chip);

    // 15 degrees warmer: one time constant later the die has made about
    // 63 % of the step, long after all of it.
    board->hw->ambient = 40;
    hw_advance(*board, 615 * S);
    EXPECT_NEAR(chip(0).temp_chip - idle, 15 * (1 - std::exp(-1.0)), 0.3);
    hw_advance(*board, 1200 * S);
    EXPECT_NEAR(chip(0).temp_chip, idle + 15, 0.01);

    // Faster fans cool, a dead chip sits at the ambient temperature.
    const double half = target(0);
    board_write(*board, WORD_PWM, 100u << 16);
    hw_advance(*board, 1260 * S);
    EXPECT_LT(target(0), half);
    chip(1).health = chip_health::dead;
    EXPECT_DOUBLE_EQ(target(1), 40);

    // A chip whose temperatures were set stays where it was put.
    board->hw->pinned.insert(&chip(0));
    chip(0).temp_chip = 90;
    hw_advance(*board, 1400 * S);
    EXPECT_DOUBLE_EQ(chip(0).temp_chip, 90);
}

} // namespace
