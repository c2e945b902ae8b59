// The FPGA I2C master's command words, the handle table, and the refusals
// that never reach the FPGA.
#include <gtest/gtest.h>

#include "hal/hal_test_util.h"
#include "hal/i2c.h"
#include "hal/platform_flags.h"

namespace
{

// The line "<func>:<position><message>" with the fixed position number.
bool has_line_at(const std::string &text, const char *func, int position, const char *message)
{
    // Nothing separates the number from the message, so the searched text looks like
    // "i2c_write:203ctx 4242 not inited". A match anywhere in the captured output counts.
    return text.find(std::string(func) + ":" + std::to_string(position) + message) !=
           std::string::npos;
}

TEST(I2c, CommandWords)
{
    struct row {
        uint32_t master, op, slave;
        uint8_t reg, data;
        uint32_t word;
    };
    // In these rows the master goes in from bit 26 up, a read sets bit 25, a register access sets
    // bit 24, and register and data fill the two low bytes. The slave's high nibble stays while
    // its bits 3..1 move down by one: 0x98 becomes 0x94, so master 1 reading register 0x15 gives
    // 0x07941500.
    const row rows[] = {
        {0, I2C_OP_WRITE, 0xA0, 0, 0x55, 0x00A00055},
        {0, I2C_OP_READ, 0xA2, 0, 0, 0x02A10000},
        {0, I2C_OP_READ, 0xA6, 0, 0, 0x02A30000},
        {0, I2C_OP_WRITE_REG, 0xA4, 0x12, 0x34, 0x01A21234},
        {1, I2C_OP_READ_REG, 0x98, 0x15, 0, 0x07941500},
        {3, I2C_OP_WRITE, 0xFE, 0, 0xFF, 0x0CF700FF},
    };
    for (const row &r : rows)
        EXPECT_EQ(i2c_command_word(r.master, r.op, r.slave, r.reg, r.data), r.word)
            << std::hex << r.word;
}

TEST(I2c, RefusalsThatNeverTouchTheFpga)
{
    uint8_t reg[2] = {0, 1}, buffer[4] = {};
    // No handle is opened in this test, yet the answer is -3 and not the -2 of an unknown handle:
    // the address length is checked first.
    std::string out = captured([&] { EXPECT_EQ(i2c_read_reg(1, reg, 2, buffer, 4), -3); });
    EXPECT_TRUE(
        has_line_at(out, "i2c_read_reg", 225, "more than one byte reg address is not supported"));
    out = captured([&] { EXPECT_EQ(i2c_write_reg(1, reg, 2, buffer, 4), -3); });
    EXPECT_TRUE(
        has_line_at(out, "i2c_write_reg", 289, "more than one byte reg address is not supported"));
    out = captured([&] { EXPECT_EQ(i2c_write(4242, buffer, 1), -2); });
    EXPECT_TRUE(has_line_at(out, "i2c_write", 203, "ctx 4242 not inited"));
    out = captured([&] { EXPECT_EQ(i2c_read(4242, buffer, 1), -2); });
    EXPECT_TRUE(has_line_at(out, "i2c_read", 159, "ctx 4242 not inited"));
    out = captured([&] { EXPECT_EQ(iic_init(nullptr), -3); });
    EXPECT_TRUE(has_line_at(out, "iic_init", 26, "bad param"));
}

TEST(I2c, HandlesCountUpAndStartAgainWhenAllAreGone)
{
    const bool was_inited = platform_inited.exchange(false);
    std::string out = captured([] { EXPECT_EQ(i2c_init(0), -2); });
    EXPECT_TRUE(has_line_at(out, "i2c_init", 38, "please init platform first!!"));

    // The handle table itself needs no FPGA: only bring-up's flag.
    platform_inited.store(true);
    // A failed ASSERT leaves just this lambda, so the saved flag is still put back below.
    captured([] {
        // The slave address expected from this entry is 0x0A << 4 plus 2 << 1, which is 0xA4.
        const iic board2 = {2, 0, 0x0A, 2};
        const int32_t a = iic_init(&board2);
        const int32_t b = i2c_init(0);
        EXPECT_EQ(b, a + 1);
        i2c_ctx ctx{};
        ASSERT_EQ(i2c_get_ctx(a, &ctx), 1);
        EXPECT_EQ(ctx.master, 0u);
        EXPECT_EQ(ctx.slave, 0xA4u);
        ASSERT_EQ(i2c_get_ctx(b, &ctx), 1);
        EXPECT_EQ(ctx.slave, 0u);
        EXPECT_EQ(i2c_select(b, 1), 0);
        ASSERT_EQ(i2c_get_ctx(b, &ctx), 1);
        EXPECT_EQ(ctx.master, 1u);
        iic_uninit(a);
        iic_uninit(b);
        // Numbering restarts at 1 once the table is empty, so a handle left open by another test
        // would break this.
        EXPECT_EQ(i2c_init(0), 1);
        iic_uninit(1);
    });
    platform_inited.store(was_inited);
}

} // namespace
