// I2C through the FPGA's I2C master: every byte on the bus is one command
// word written to one FPGA register, then a poll of that register until the
// master is ready (or the byte read is valid). Two layers: the i2c functions
// keep the table of contexts (master and slave address per handle) in an
// ordered map; the iic functions add a lock of their own and open a context
// from a board description. Only the upgrade tool uses them.
//
// Locks: the iic lock is always taken before the i2c map lock. A PIC command
// that must keep its request and its reply together holds i2c_mutex (owned
// by the PIC layer) around both.
#pragma once

#include <cstdint>

// Operations of the command word, bits 25..24.
inline constexpr uint32_t I2C_OP_WRITE = 0;
inline constexpr uint32_t I2C_OP_WRITE_REG = 1;
inline constexpr uint32_t I2C_OP_READ = 2;
inline constexpr uint32_t I2C_OP_READ_REG = 3;

inline constexpr uint32_t I2C_READY = 0x80000000u; // master ready / data valid
inline constexpr int I2C_SLAVE_REQUEST = 0x0703;   // the set-slave request of i2c_ioctl
inline constexpr int I2C_WAIT_READS = 601;         // about 3 s of 5 ms polls

// The command word: master in bits 27..26, operation in 25..24, the 8-bit
// slave address's high nibble in 23..20 and its bits 3..1 in 18..16, the
// device register in 15..8 and the data byte in 7..0.
constexpr uint32_t i2c_command_word(uint32_t master, uint32_t op, uint32_t slave, uint8_t reg,
                                    uint8_t data)
{
    return (master & 3u) << 26 | (op & 3u) << 24 | (slave >> 4 & 0xFu) << 20 |
           (slave >> 1 & 7u) << 16 | static_cast<uint32_t>(reg) << 8 | data;
}

// A handle's context: master number and the 8-bit form of the slave address.
struct i2c_ctx {
    uint32_t master;
    uint32_t slave;
};

int32_t i2c_init(int32_t argument);
int32_t i2c_uninit(int32_t handle);
int32_t i2c_select(int32_t handle, uint32_t master);
int32_t i2c_ioctl(int32_t handle, int request, uint32_t value);
int32_t i2c_write(int32_t handle, const uint8_t *bytes, uint32_t count);
int32_t i2c_read(int32_t handle, uint8_t *buffer, uint32_t count);
int32_t i2c_write_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, const uint8_t *bytes,
                      uint32_t count);
int32_t i2c_read_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, uint8_t *buffer,
                     uint32_t count);
// The context of a handle (for the tests and diagnostics): 1 and *out, or 0.
int32_t i2c_get_ctx(int32_t handle, i2c_ctx *out);

// A board's I2C description: the slave address used is
// (slave_high * 16) | (slave_low * 2).
struct iic {
    uint32_t chain;
    uint16_t master;
    uint8_t slave_high;
    uint8_t slave_low;
};

int32_t iic_init(const iic *description);
int32_t iic_uninit(int32_t handle);
int32_t iic_read(int32_t handle, uint8_t *buffer, uint32_t count);
int32_t iic_write(int32_t handle, const uint8_t *bytes, uint32_t count);
int32_t iic_read_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, uint8_t *buffer,
                     uint32_t count);
int32_t iic_write_reg(int32_t handle, const uint8_t *reg, uint32_t reg_length, const uint8_t *bytes,
                      uint32_t count);
