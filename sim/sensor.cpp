// The temperature sensor each chip reaches through its register-0x20 I2C
// bridge: bus address 0x98, the board temperature in registers 0x00
// (degrees) and 0x15 (fraction), the chip's own in 0x01 and 0x10. The
// fraction is in sixteenths of a degree in the top nibble.
#include <algorithm>
#include <cmath>

#include "sim/board.h"

namespace
{

constexpr uint32_t SENSOR_ADDRESS = 0x98;
constexpr uint8_t REG_BOARD_DEGREES = 0x00;
constexpr uint8_t REG_CHIP_DEGREES = 0x01;
constexpr uint8_t REG_CHIP_FRACTION = 0x10;
constexpr uint8_t REG_BOARD_FRACTION = 0x15;
constexpr uint8_t NO_DEVICE = 0xFF; // what a read of an empty bus gives

uint8_t degrees(double t)
{
    return static_cast<uint8_t>(std::clamp(std::floor(t), 0.0, 255.0));
}

uint8_t sixteenths(double t)
{
    double fraction = t - std::floor(t);
    return static_cast<uint8_t>(static_cast<int>(fraction * 16) << 4);
}

uint8_t sensor_register(const sim_chip &chip, uint8_t reg)
{
    switch (reg) {
    case REG_BOARD_DEGREES:
        return degrees(chip.temp_board);
    case REG_BOARD_FRACTION:
        return sixteenths(chip.temp_board);
    case REG_CHIP_DEGREES:
        return degrees(chip.temp_chip);
    case REG_CHIP_FRACTION:
        return sixteenths(chip.temp_chip);
    default:
        return 0;
    }
}

} // namespace

uint32_t sensor_bridge(const sim_chip &chip, uint32_t command)
{
    uint32_t address = command >> 16 & 0xFF;
    uint8_t reg = static_cast<uint8_t>(command >> 8);
    uint8_t data = address == SENSOR_ADDRESS ? sensor_register(chip, reg) : NO_DEVICE;
    return static_cast<uint32_t>(data) << 24 | (command & 0x00FFFFFF);
}
