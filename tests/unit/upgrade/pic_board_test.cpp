// The PIC16F1704 commands over the FPGA's I2C master of an emulated board:
// wake-up, DC-DC converter, heart beat, the queries, and a controller that
// does not answer.
#include <gtest/gtest.h>

#include "hal/i2c.h"
#include "support/emulated_board.h"
#include "upgrade/pic.h"

namespace
{

// Each test gets a fresh emulated board with slots 0 and 1 fitted and an I2C handle to the
// controller in slot 1. Commands go through the handle, while the board's control channel shows
// what the controller really did.
class PicBoard : public testing::Test
{
  protected:
    emulated_board board;
    int handle = -1;

    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can take a
        // powered board and a positive handle for granted.
        ASSERT_TRUE(board.up({"--slots", "0,1", "--chips", "2"}));
        const iic pic1 = {1, 0, 0x0A, 1}; // 0xA2: the board in slot 1
        captured([&] { handle = iic_init(&pic1); });
        ASSERT_GT(handle, 0);
    }
    void TearDown() override
    {
        captured([&] { iic_uninit(handle); });
    }

    // Reads the controller's state from the emulator and not over I2C, so it also works when the
    // controller is silent. Every kind of value becomes text, so one helper serves strings,
    // booleans and numbers.
    std::string pic_field(const char *field)
    {
        // `pic` and `v` are borrowed from the reply, which must stay alive until the value has
        // been copied into the string.
        json_ref reply = board.control("pic 1");
        json_t *pic = json_array_get(json_object_get(reply.get(), "pics"), 0);
        json_t *v = json_object_get(pic, field);
        if (json_is_string(v))
            return json_string_value(v);
        if (json_is_boolean(v))
            return json_is_true(v) ? "true" : "false";
        // A missing field ends up here as well and reads as "0", because jansson returns 0 for
        // anything that is not an integer.
        return std::to_string(json_integer_value(v));
    }
};

TEST_F(PicBoard, WakeUpSwitchesTheBoardOffAndOnAgain)
{
    // reset, jump, enable and heart beat return 1 on success and 0 on failure, unlike the queries
    // and flash commands below, which return 0 on success.
    std::string out = captured([&] { EXPECT_EQ(reset_PIC16F1704_pic(handle), 1); });
    EXPECT_NE(out.find("reset_PIC16F1704_pic ok\n"), std::string::npos);
    EXPECT_EQ(pic_field("mode"), "loader");
    EXPECT_EQ(pic_field("dc_dc"), "false");
    // In the loader the application's commands are refused.
    out = captured([&] { EXPECT_EQ(heart_beat_PIC16F1704(handle), 0); });
    EXPECT_NE(out.find("heart_beat_PIC16F1704 chain " + std::to_string(handle) + " failed!\n"),
              std::string::npos);
    EXPECT_NE(out.find("read_back_data[1] = 0x16, read_back_data[2] = 0x0,"), std::string::npos);

    // The jump comes first: after the reset the controller is in its loader, where the heart beat
    // has just been refused.
    captured([&] {
        EXPECT_EQ(jump_from_loader_to_app_PIC16F1704(handle), 1);
        EXPECT_EQ(enable_PIC16F1704_dc_dc(handle, 1), 1);
        EXPECT_EQ(heart_beat_PIC16F1704(handle), 1);
    });
    EXPECT_EQ(pic_field("mode"), "app");
    EXPECT_EQ(pic_field("dc_dc"), "true");
    EXPECT_EQ(pic_field("watchdog"), "true");
    EXPECT_EQ(pic_field("beats"), "1");
    // The other board's controller saw nothing.
    json_ref other = board.control("pic 0");
    json_t *pic0 = json_array_get(json_object_get(other.get(), "pics"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(pic0, "frames")), 0);
}

TEST_F(PicBoard, QueriesReturnWhatWasStored)
{
    // ASSERT inside the lambda leaves only the lambda. The checks after it are skipped, but the
    // test function itself would go on.
    captured([&] {
        ASSERT_EQ(set_PIC16F1704_voltage(handle, 0x42), 0);
        // 725 is 0x02D5, with two different non-zero bytes, so a swapped byte order would not read
        // back as the same number.
        ASSERT_EQ(save_freq_PIC16F1704(handle, 725), 0);
        const std::array<uint8_t, 12> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ASSERT_EQ(write_hash_ID_PIC16F1704(handle, id), 0);
        uint8_t voltage = 0, version = 0, read_id[12] = {};
        uint16_t freq = 0;
        EXPECT_EQ(get_PIC16F1704_voltage(handle, &voltage), 0);
        EXPECT_EQ(voltage, 0x42);
        EXPECT_EQ(get_PIC16F1704_freq(handle, &freq), 0);
        EXPECT_EQ(freq, 725);
        EXPECT_EQ(read_hash_id_PIC16F1704(handle, read_id), 0);
        EXPECT_TRUE(std::equal(id.begin(), id.end(), read_id));
        EXPECT_EQ(get_PIC16F1704_software_version(handle, &version), 0);
        EXPECT_EQ(version, 0x03);
    });
}

TEST_F(PicBoard, LoaderFlashPointerAndErase)
{
    captured([&] {
        ASSERT_EQ(reset_PIC16F1704_pic(handle), 1);
        ASSERT_EQ(set_PIC16F1704_flash_pointer(handle, 0x06, 0x00), 0);
        // Sixteen bytes make eight words. Only the first two bytes are named; the rest of the
        // array is zero.
        const std::array<uint8_t, 16> words = {0x12, 0x34};
        ASSERT_EQ(send_data_to_PIC16F1704(handle, words), 0);
        ASSERT_EQ(write_data_into_PIC16F1704_flash(handle), 0);
        uint8_t high = 0, low = 0;
        EXPECT_EQ(read_PIC16F1704_flash_pointer(handle, &high, &low), 0);
        EXPECT_EQ(high << 8 | low, 0x0608); // a write commits eight words
        // The write has moved the pointer on to 0x0608, so it must be set back before the same
        // words can be read.
        ASSERT_EQ(set_PIC16F1704_flash_pointer(handle, 0x06, 0x00), 0);
        uint8_t data[16] = {};
        EXPECT_EQ(read_PIC16F1704_flash_data(handle, data), 0);
        EXPECT_EQ(data[0], 0x12);
        EXPECT_EQ(data[1], 0x34);
        EXPECT_EQ(erase_PIC16F1704_flash(handle), 0);
        EXPECT_EQ(read_PIC16F1704_flash_pointer(handle, &high, &low), 0);
        EXPECT_EQ(high << 8 | low, 0x0620); // an erase clears a row of 32 words
    });
}

TEST_F(PicBoard, SilentControllerFailsEveryCommandAndKeepsTheBoardPowered)
{
    board.control("pic 1 silent");
    // A recognisable start value, so the check further down can tell an untouched variable from
    // one overwritten with a bus byte.
    uint8_t voltage = 0x77;
    std::string out = captured([&] {
        EXPECT_EQ(reset_PIC16F1704_pic(handle), 0);
        EXPECT_EQ(get_PIC16F1704_voltage(handle, &voltage), -1);
    });
    EXPECT_NE(out.find("reset_PIC16F1704_pic i2c-slave " + std::to_string(handle) +
                       " failed! read_back_data[0] = 0xff, read_back_data[1] = 0xff\n\n"),
              std::string::npos);
    EXPECT_NE(out.find("\n--- get_PIC16F1704_voltage failed!\n\n"), std::string::npos);
    EXPECT_EQ(voltage, 0x77); // untouched on failure
    // A reset that gets through switches the converter off, as the wake-up test shows. Here it
    // must still be on.
    EXPECT_EQ(pic_field("dc_dc"), "true");
}

} // namespace
