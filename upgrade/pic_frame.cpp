// Frames of the PIC16F1704 command protocol and the checks of its replies;
// no I/O here, so the byte layouts can be tested alone.
#include <algorithm>
#include <cstdlib>

#include "common/general/format_text.h"
#include "upgrade/pic.h"

namespace
{

constexpr const char *PIC_APP_DEFAULT = "/mnt/card/pic16f1704_app.txt";

} // namespace

uint16_t pic_sum16(std::span<const uint8_t> bytes)
{
    uint16_t sum = 0;
    for (uint8_t b : bytes)
        sum = static_cast<uint16_t>(sum + b);
    return sum;
}

std::vector<uint8_t> pic_request_frame(uint8_t code, std::span<const uint8_t> data)
{
    // Longer data has no command; the callers pass fixed-size spans.
    const size_t n = data.size() > PIC_MAX_DATA ? PIC_MAX_DATA : data.size();
    std::vector<uint8_t> frame(n + 6);
    frame[0] = 0x55;
    frame[1] = 0xAA;
    frame[2] = static_cast<uint8_t>(n + 4);
    frame[3] = code;
    std::copy_n(data.begin(), n, frame.begin() + 4);
    const uint16_t sum = pic_sum16(std::span<const uint8_t>(frame).subspan(2, n + 2));
    frame[n + 4] = static_cast<uint8_t>(sum >> 8);
    frame[n + 5] = static_cast<uint8_t>(sum);
    return frame;
}

bool pic_ack_ok(uint8_t code, std::span<const uint8_t> reply)
{
    return reply.size() >= 2 && reply[0] == code && reply[1] == 0x01;
}

int pic_data_reply_check(uint8_t code, std::span<const uint8_t> reply, uint16_t *sum)
{
    if (reply.size() < 4 || reply[0] != reply.size() || reply[1] != code)
        return 1;
    *sum = pic_sum16(reply.first(reply.size() - 2));
    const uint16_t sent = static_cast<uint16_t>(reply[reply.size() - 2] << 8 | reply.back());
    return *sum == sent ? 0 : 2;
}

bool pic_heart_beat_ok(std::span<const uint8_t> reply)
{
    return reply.size() >= 3 && reply[1] == 0x16 && reply[2] == 0x01;
}

std::string pic_reply_dump(const char *name, std::span<const uint8_t> reply)
{
    std::string line = format_text("--- %s: ", name);
    for (size_t i = 0; i < reply.size(); ++i) {
        // Long replies get two tabs after every fourth value instead of a
        // comma, so the dump stays readable on a console.
        if (i > 0)
            line += reply.size() > 6 && i % 4 == 0 ? "\t\t" : ", ";
        line += format_text("read_back_data[%zu] = 0x%x", i, reply[i]);
    }
    return line + "\n";
}

std::string pic_app_path()
{
    const char *env = getenv("TALVERN_PIC_APP");
    return env && *env ? env : PIC_APP_DEFAULT;
}
