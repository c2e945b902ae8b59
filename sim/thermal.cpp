// The thermal model. Every chip heats by the work it does and is cooled by
// the air the fans move: its die settles at
//     ambient + heat * 60 / (1 + 2 * airflow)
// (heat 1 while mining, 0.15 idle, 0 dead; airflow the mean fan speed as a
// fraction of full speed), the board under it at 60 % of the die's rise,
// each approaching its settling point with a first-order lag. The two
// sensor positions of a chip read the board and the die. A chip whose
// temperatures the control socket set keeps them.
#include <cmath>

#include "sim/board.h"
#include "sim/hw.h"

namespace
{

constexpr double HEAT_MINING = 1.0;
constexpr double HEAT_IDLE = 0.15;
constexpr double RISE_STILL_AIR = 60;  // degrees at full heat and no airflow
constexpr double AIRFLOW_GAIN = 2;
constexpr double BOARD_SHARE = 0.6;
constexpr double DIE_TAU_S = 15;
constexpr double BOARD_TAU_S = 20;

double airflow(const sim_hw &hw)
{
    double sum = 0;
    for (const sim_fan &fan : hw.fans)
        sum += fan.rpm / SIM_FAN_FULL_RPM;
    return sum / SIM_HW_FANS;
}

double heat(const sim_chain &chain, const sim_chip &chip)
{
    if (chip.health == chip_health::dead)
        return 0;
    return chip_mining(chain, chip) ? HEAT_MINING : HEAT_IDLE;
}

} // namespace

double thermal_target(const sim_board &board, const sim_chain &chain, const sim_chip &chip)
{
    const sim_hw &hw = *board.hw;
    return hw.ambient + heat(chain, chip) * RISE_STILL_AIR / (1 + AIRFLOW_GAIN * airflow(hw));
}

void thermal_advance(sim_board &board, sim_ns now)
{
    sim_hw &hw = *board.hw;
    const double dt = static_cast<double>(now - hw.thermal_at) / 1e9;
    hw.thermal_at = now;
    if (dt <= 0)
        return;
    const double keep_die = std::exp(-dt / (DIE_TAU_S * hw.lag_scale));
    const double keep_board = std::exp(-dt / (BOARD_TAU_S * hw.lag_scale));
    for (sim_link &link : board.links) {
        if (!link.chain)
            continue;
        for (sim_chip &chip : link.chain->chips) {
            if (hw.pinned.count(&chip))
                continue;
            const double die = thermal_target(board, *link.chain, chip);
            const double under = hw.ambient + BOARD_SHARE * (die - hw.ambient);
            chip.temp_chip = die + (chip.temp_chip - die) * keep_die;
            chip.temp_board = under + (chip.temp_board - under) * keep_board;
        }
    }
}
