// The device operations over the emulated board's links: chain-to-link
// mapping from the plugged boards, the baud codes, draining a link, and the
// per-chip repeat-nonce history.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "backend/repeat_nonce.h"
#include "backend/runtime.h"
#include "device/device.h"
#include "hal/fpga.h"
#include "hal/uart.h"
#include "support/emulated_board.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Calls the table of device operations from dev_ctrl and checks each effect from two sides: the
// return value and log in this process, and the registers, frames and byte counters of the
// emulated board. The fixture owns the emulator; a test that needs registers or links starts it
// with bring_up first, choosing slots and chips, and TearDown stops it. The later tests use no
// emulator: one points the device path at nothing, the others fill a backend_runtime by hand and
// feed it nonces in order, so that an answer depends on the steps before it.
uint32_t reg(uint32_t index)
{
    uint32_t value = 0;
    fpga_read(index, &value);
    return value;
}

// Chain inactive, and a read of register 0 from all chips.
const bytes INACTIVE = {0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03};
// Both frames are seven bytes long, the count the send calls are expected to return.
const bytes READ_ALL = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};

class DeviceOnEmulator : public testing::Test
{
  protected:
    // Runs after FixedAnswersOfTheTable too, which never brings the board up.
    void TearDown() override { board.stop(); }

    // A failed ASSERT leaves only this helper, not the test that called it.
    void bring_up(const std::vector<std::string> &args) { ASSERT_TRUE(board.up(args)); }

    emulated_board board;
    const device_ops *ops = dev_ctrl();
};

TEST_F(DeviceOnEmulator, ChainsFollowThePluggedBoards)
{
    // Slots 1 and 3 make the chain index differ from the link number in both entries (0 is link 1,
    // 1 is link 3), so mixing the two up shows.
    bring_up({"--slots", "1,3"});
    EXPECT_EQ(total_chain, 2u);
    EXPECT_EQ(ops->scan_miner_device_fpga(), 2);
    EXPECT_EQ(g_chain_id[0], 1);
    EXPECT_EQ(g_chain_id[1], 3);
    EXPECT_EQ(ops->convert_offset_to_chain_id(0), 1);
    EXPECT_EQ(ops->convert_offset_to_chain_id(1), 3);
    // Bring-up pulsed each board's reset line and left it released, and
    // started the links at the power-up code.
    EXPECT_EQ(reg(FPGA_REG_CHAIN_RESET), 0u);
    // The same code that the baud table further down expects for 115200.
    EXPECT_EQ(reg(FPGA_REG_LINK_SPEED), 26u);
    EXPECT_NE(board.bring_up_output.find("dev_config_fpga: set zynq bt8d 26\n"), std::string::npos)
        << board.bring_up_output;

    // For a chain that exists the answer is its link number, given without a message; index 2 is
    // the first one past the two chains.
    std::string said = captured([&] { EXPECT_EQ(ops->sub_dev_init_fpga(1), 3); });
    EXPECT_EQ(said, "");
    said = captured([&] { ops->sub_dev_init_fpga(2); });
    EXPECT_EQ(said, "warning: get pcie fd error\n");

    // Chain 1 is link 3: a frame sent to it reaches those chips only.
    const bytes &inactive = INACTIVE;
    // Empties the emulator's record, because the comparison below accepts exactly one frame on
    // link 3.
    board.control("clear");
    EXPECT_EQ(ops->dev_send_reg_cmd_fpga(1, inactive.data(), inactive.size()), 7);
    EXPECT_EQ(board.host_frames(3), std::vector<std::string>{hex_text(inactive)});
    EXPECT_TRUE(board.host_frames(1).empty());
    // Only the length matters here. Chain 0 is link 1, so that link's counter must show the 253
    // bytes.
    const bytes work(253, 0);
    EXPECT_EQ(ops->dev_send_work_cmd_fpga(0, work.data(), work.size()), 253);
    EXPECT_EQ(board.link_counter(1, "tx_bytes"), 253);

    // A chain index the table has no entry for reaches no link.
    captured(
        [&] { EXPECT_EQ(ops->dev_send_reg_cmd_fpga(9, inactive.data(), inactive.size()), 0); });
    EXPECT_EQ(ops->convert_offset_to_chain_id(-1), -1);
}

TEST_F(DeviceOnEmulator, FixedAnswersOfTheTable)
{
    EXPECT_EQ(dev_ctrl(), dev_ctrl_fpga());
    EXPECT_EQ(ops->dev_get_reg_fifo_capacity_fpga(0), 65536);
    EXPECT_EQ(ops->dev_get_work_fifo_capacity_fpga(0), 65536);
    // The braced list compiles only because these operations share one function type; each answers
    // 0 with no board up.
    for (auto op : {ops->power_on_fpga, ops->power_off_fpga, ops->hardreset_fpga,
                    ops->dev_get_nonce_reg_fifo_size_fpga, ops->dev_dma_rw_dispatcher_fpga,
                    ops->dev_exit_fpga})
        EXPECT_EQ(op(0), 0);
}

TEST_F(DeviceOnEmulator, BaudRatesSelectTheirCodes)
{
    bring_up({"--slots", "0"});
    // The codes do not follow the order of the rates: 921600 is 2 while the faster 6250000 is 3.
    // 115200 and 9600 share code 26.
    const struct {
        int baud;
        uint32_t code;
    } cases[] = {{3125000, 0},  {1562500, 1}, {921600, 2},  {6250000, 3}, {12500000, 4},
                 {25000000, 5}, {460800, 6},  {115200, 26}, {9600, 26}};
    for (const auto &c : cases) {
        int rc = -1;
        std::string said = captured([&] { rc = ops->dev_config_fpga(c.baud); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(reg(FPGA_REG_LINK_SPEED), c.code) << c.baud;
        // Exact equality, so this line must be all that the call prints.
        EXPECT_EQ(said, "dev_config_fpga: set zynq bt8d " + std::to_string(c.code) + "\n");
    }
}

TEST_F(DeviceOnEmulator, SoftresetDrainsTheLink)
{
    bring_up({"--slots", "0", "--chips", "4"});
    captured([&] { ops->dev_config_fpga(3125000); });
    // Four chips answer this one frame with ten bytes each, which makes the 40 bytes expected
    // below.
    ASSERT_EQ(ops->dev_send_reg_cmd_fpga(0, READ_ALL.data(), READ_ALL.size()), 7);
    board.control("ping"); // the chips have answered by now
    ASSERT_EQ(uart_get_readable_byte_num(0), 40);

    std::array<uint8_t, 16> buffer{};
    // Taking 3 of the 40 bytes leaves 37 waiting, so the reset has something to drain.
    EXPECT_EQ(ops->dev_read_nonce_reg_data_fpga(0, buffer.data(), 3), 3);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(ops->softreset_fpga(0), 0);
    EXPECT_EQ(uart_get_readable_byte_num(0), 0);
    // Reading a drained link returns 0 bytes and no error.
    EXPECT_EQ(ops->dev_read_nonce_reg_data_fpga(0, buffer.data(), buffer.size()), 0);
}

TEST(DeviceBringUp, FailsWithoutAPlatform)
{
    setenv("TALVERN_FPGA_DEVICE", "/nonexistent/fpga", 1);
    // Starts at 0 so that the -1 checked below can only come from the call.
    int rc = 0;
    std::string said = captured([&] { rc = dev_ctrl()->dev_init_fpga(); });
    unsetenv("TALVERN_FPGA_DEVICE");
    EXPECT_EQ(rc, -1);
    EXPECT_NE(said.find("platform init failed!\n"), std::string::npos) << said;
    // total_chain is a global that other code reads; a failed start must leave it at no chains.
    EXPECT_EQ(total_chain, 0u);
}

// ---- repeat nonces --------------------------------------------------------------

struct history_step {
    uint32_t chip;
    uint64_t nonce;
    // 0 for a nonce that is new to the chip, 4 for one of its two latest.
    int result;
};

// Plays the steps on one fresh runtime, so the history starts empty and carries over from step to
// step.
void run_history(int32_t nonce_size, const std::vector<history_step> &steps)
{
    backend_runtime rt;
    rt.chip_num = 2;
    rt.nonce_size = nonce_size;
    rt.device_id = 1;
    // Two chips with two remembered nonces each: 32 elements for 8-byte nonces, 16 for 4-byte
    // ones.
    rt.last_nonces.assign(2 * 2 * static_cast<size_t>(nonce_size), 0);
    for (size_t i = 0; i < steps.size(); ++i) {
        std::array<uint8_t, 8> nonce{};
        // Copies only the first nonce_size bytes. The values used with size 4 fit into those on a
        // little-endian machine.
        std::memcpy(nonce.data(), &steps[i].nonce, static_cast<size_t>(nonce_size));
        int rc = -1;
        captured([&] { rc = platform_check_repeat_nonce(&rt, steps[i].chip, nonce.data()); });
        EXPECT_EQ(rc, steps[i].result) << "step " << i << " nonce size " << nonce_size;
    }
}

TEST(RepeatNonce, TwoLatestNoncesPerChip)
{
    // A repeat is not stored again. After 0x1111 and 0x2222 the second 0x1111 leaves the order as
    // it was, so 0x3333 pushes out 0x1111 and the next 0x1111 counts as new. Had the repeat moved
    // it to the front, 0x2222 would have gone instead.
    const std::vector<history_step> steps = {
        {0, 0x1111, 0}, {0, 0x1111, 4}, // the newest again
        {0, 0x2222, 0}, {0, 0x1111, 4}, // the one before it
        {0, 0x3333, 0},                 // pushes 0x1111 out
        {0, 0x1111, 0}, {1, 0x1111, 0}, // each chip has its own history
        {1, 0x3333, 0}, {0, 0x3333, 4},
        {7, 0x3333, 0}, {7, 0x3333, 0}, // no history for a chip the chain does not have
    };
    run_history(8, steps);
    run_history(4, steps);
}

TEST(RepeatNonce, NonceDifferingOnlyInItsHighBytesIsNew)
{
    // The low words are all 5, so only a comparison of all eight bytes tells the first two apart.
    // The third step finds the first nonce, still the older of the two remembered.
    run_history(8, {{1, 0x00000001'00000005ull, 0},
                    {1, 0x00000002'00000005ull, 0},
                    {1, 0x00000001'00000005ull, 4}});
}

TEST(RepeatNonce, LogsTheChainChipAndBothHistoryWords)
{
    backend_runtime rt;
    rt.chip_num = 4;
    rt.nonce_size = 4;
    rt.device_id = 3;
    rt.last_nonces.assign(4 * 2 * 4, 0);
    const uint32_t a = 0xA1, b = 0xB2;
    captured([&] {
        platform_check_repeat_nonce(&rt, 2, reinterpret_cast<const uint8_t *>(&a));
        platform_check_repeat_nonce(&rt, 2, reinterpret_cast<const uint8_t *>(&b));
    });
    // The history of chip 2 now holds a1 and b2, so the logged line shows a1 twice: once as the
    // nonce just checked and once as a remembered one.
    std::string said = captured(
        [&] { platform_check_repeat_nonce(&rt, 2, reinterpret_cast<const uint8_t *>(&a)); });
    EXPECT_NE(said.find("chain 3 asic 2 repeat nonce a1 b2 a1"), std::string::npos) << said;
}

} // namespace
