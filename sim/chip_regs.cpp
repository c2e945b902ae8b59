// What the chip registers the system uses do inside a chip: the address
// register, the link speed, the I2C bridge, the soft reset and the core
// enables. Every other register just holds its value.
#include "sim/board.h"

void chip_soft_reset(sim_chip &chip)
{
    chip.work.reset();
    chip.search_next = chip.search_origin;
}

uint32_t chip_read_reg(const sim_chip &chip, uint8_t reg)
{
    return reg == CHIP_REG_ADDR ? chip.addr : chip.regs[reg];
}

void chip_write_reg(sim_board &board, sim_chip &chip, uint8_t reg, uint32_t value)
{
    if (flash_write_reg(board, chip, reg, value))
        return;
    switch (reg) {
    case CHIP_REG_ADDR:
        return; // the address comes only from set address
    case CHIP_REG_MISC:
        chip.regs[reg] = value;
        chip.baud = sim_chip_baud_of_misc(value);
        return;
    case CHIP_REG_I2C:
        chip.regs[reg] = sensor_bridge(chip, value);
        return;
    case CHIP_REG_SOFT_RESET:
        chip.regs[reg] = value;
        if (value & 1)
            chip_soft_reset(chip);
        board.work_changed.notify_all();
        return;
    case CHIP_REG_CORES:
        chip.regs[reg] = value;
        board.work_changed.notify_all();
        return;
    default:
        chip.regs[reg] = value;
    }
}
