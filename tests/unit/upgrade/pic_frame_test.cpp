// PIC16F1704 request frames and the checks of the controller's replies.
#include <gtest/gtest.h>

#include "upgrade/pic.h"

namespace
{

using bytes = std::vector<uint8_t>;

TEST(PicFrame, RequestFramesCarryLengthCodeDataAndSum)
{
    struct row {
        uint8_t code;
        bytes data;
        bytes frame;
    };
    // The length byte counts itself, the code, the data and the two sum bytes: 4 plus the data
    // size. The sum covers length, code and data but not 0x55 0xAA. For freq 600: 0x06 + 0x24 +
    // 0x02 + 0x58 = 0x84.
    const row rows[] = {
        {0x16, {}, {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}},                       // heart beat
        {0x15, {0x01}, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}},             // DC-DC on
        {0x10, {0x80}, {0x55, 0xAA, 0x05, 0x10, 0x80, 0x00, 0x95}},             // voltage 0x80
        {0x24, {0x02, 0x58}, {0x55, 0xAA, 0x06, 0x24, 0x02, 0x58, 0x00, 0x84}}, // freq 600
        {0x07, {}, {0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B}},                       // reset
    };
    for (const row &r : rows)
        EXPECT_EQ(pic_request_frame(r.code, r.data), r.frame) << int(r.code);
    // Sixteen data bytes of 0xFF: the sum wraps past one byte.
    const bytes sixteen(16, 0xFF);
    const bytes f = pic_request_frame(0x02, sixteen);
    // Two leading bytes plus a length of 20 make 22. The sum is 20 + 2 + 4080 = 4102 = 0x1006, so
    // both sum bytes are in use.
    ASSERT_EQ(f.size(), 22u);
    EXPECT_EQ(f[2], 20);
    EXPECT_EQ((f[20] << 8 | f[21]), 20 + 2 + 16 * 0xFF);
}

TEST(PicFrame, DataRepliesAreCheckedForHeaderAndSum)
{
    uint16_t sum = 0;
    // 0x05 + 0x18 + 0x80 = 0x9D, the sum the reply carries. The result is 0 for a good reply, 1
    // for a wrong header and 2 for a wrong sum.
    EXPECT_EQ(pic_data_reply_check(0x18, bytes{0x05, 0x18, 0x80, 0x00, 0x9D}, &sum), 0);
    EXPECT_EQ(pic_data_reply_check(0x18, bytes{0x05, 0x18, 0x80, 0x00, 0x9C}, &sum), 2);
    // `sum` receives the value calculated from the reply (0x9D), not the one the reply claimed
    // (0x9C).
    EXPECT_EQ(sum, 0x009D);
    // Wrong length byte, wrong code, and the idle bus's 0xFF bytes.
    EXPECT_EQ(pic_data_reply_check(0x18, bytes{0x06, 0x18, 0x80, 0x00, 0x9E}, &sum), 1);
    // The sum fits the altered bytes, 0x05 + 0x17 + 0x80 = 0x9C, so only the header check can
    // refuse this reply.
    EXPECT_EQ(pic_data_reply_check(0x18, bytes{0x05, 0x17, 0x80, 0x00, 0x9C}, &sum), 1);
    EXPECT_EQ(pic_data_reply_check(0x18, bytes(5, 0xFF), &sum), 1);
}

TEST(PicFrame, AcknowledgeAndHeartBeatReplies)
{
    // An acknowledgement echoes the command code and follows it with 0x01.
    EXPECT_TRUE(pic_ack_ok(0x07, bytes{0x07, 0x01}));
    EXPECT_FALSE(pic_ack_ok(0x07, bytes{0x07, 0x00}));
    EXPECT_FALSE(pic_ack_ok(0x07, bytes{0xFF, 0xFF}));
    EXPECT_TRUE(pic_heart_beat_ok(bytes{0x06, 0x16, 0x01, 0x03, 0x00, 0x20}));
    // The sum is right for these bytes (0x1F), so it is the status byte 0x00 that makes the reply
    // a refusal.
    EXPECT_FALSE(pic_heart_beat_ok(bytes{0x06, 0x16, 0x00, 0x03, 0x00, 0x1F}));
    EXPECT_FALSE(pic_heart_beat_ok(bytes(6, 0xFF)));
}

TEST(PicFrame, ReplyDumpListsEveryByte)
{
    const std::string line =
        pic_reply_dump("get_PIC16F1704_voltage", bytes{5, 0x18, 0x80, 0, 0x9D});
    EXPECT_EQ(line,
              "--- get_PIC16F1704_voltage: read_back_data[0] = 0x5, read_back_data[1] = 0x18, "
              "read_back_data[2] = 0x80, read_back_data[3] = 0x0, read_back_data[4] = 0x9d\n");
}

TEST(PicFrame, ApplicationFilePathFollowsTheEnvironment)
{
    // Cleared first, so a value inherited from the shell that runs the tests cannot decide the
    // result.
    unsetenv("TALVERN_PIC_APP");
    EXPECT_EQ(pic_app_path(), "/mnt/card/pic16f1704_app.txt");
    setenv("TALVERN_PIC_APP", "/tmp/app.txt", 1);
    EXPECT_EQ(pic_app_path(), "/tmp/app.txt");
    // A variable that is set but empty counts as unset.
    setenv("TALVERN_PIC_APP", "", 1);
    EXPECT_EQ(pic_app_path(), "/mnt/card/pic16f1704_app.txt");
    // The environment belongs to the whole process, so the setting is removed before other tests
    // run.
    unsetenv("TALVERN_PIC_APP");
}

} // namespace
