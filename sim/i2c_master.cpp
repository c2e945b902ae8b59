// The FPGA's I2C master: one command word per byte on the bus, and a
// register that tells when the master is idle again and what it read.
#include "sim/board.h"
#include "sim/pic.h"
#include "sim/regmap.h"

namespace
{


uint32_t i2c_master_read(sim_board &board, uint32_t /*word*/, int /*arg*/)
{
    const sim_i2c_master &m = board.pic_bus.master;
    const bool idle = board_now(board) >= m.busy_until;
    return (idle ? 0x80000000u : 0) | (m.data & 0xFF);
}

constexpr sim_ns I2C_BYTE_NS = 90'000; // nine bits at 100 kHz

void i2c_master_write(sim_board &board, uint32_t /*word*/, int /*arg*/, uint32_t value)
{
    sim_i2c_master &m = board.pic_bus.master;
    const sim_ns now = board_now(board);
    ++m.commands;
    m.busy_until = board.opt.timing ? now + I2C_BYTE_NS : now;
    const uint32_t master = value >> 26 & 3;
    const uint32_t op = value >> 24 & 3;
    const uint32_t slave8 = (value >> 20 & 0xF) << 4 | (value >> 16 & 7) << 1;
    sim_pic *target = nullptr;
    for (sim_pic &pic : board.pic_bus.pics)
        if (master == 0 && pic.present && slave8 == (SIM_PIC_FIRST_ADDRESS + pic.link) * 2u)
            target = &pic;
    if (!target)
        ++m.no_device;
    if (op == 0 || op == 1) {
        if (target)
            pic_take_byte(board, *target, static_cast<uint8_t>(value), now);
        return;
    }
    // Nobody driving the bus reads as all ones.
    m.data = target ? pic_give_byte(*target) : 0xFF;
}

} // namespace

void i2c_master_install(sim_board &board)
{
    board.handlers[(*board.map)[SIM_REG_I2C]] = {i2c_master_read, i2c_master_write, 0};
}
