// The PIC16F1704 operations: one command each (frame, i2c_mutex around
// write, wait and read, then the pause the controller needs), with the
// messages an operator reads on the console.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "hal/hal_print.h"
#include "hal/i2c.h"
#include "upgrade/pic.h"
#include "upgrade/timings.h"

// Sends single commands to the controller over I2C and turns each reply into a status, output
// bytes and a console message. A function for one command picks its row of the table and hands it
// to transact; acked, woken or query then judges the reply, except for the heart beat and the
// pointer read, which do so themselves. The functions at the end chain several commands. Reset,
// jump, DC-DC enable and heart beat return 1 or 0, the others 0 or -1, so the results can't be
// tested alike. The mutex is not recursive: a thread already holding it would deadlock here.
std::mutex i2c_mutex;

namespace
{

// One command: wait = time the controller takes between request and reply
// (held under i2c_mutex), after = pause after the reply, without the lock.
struct pic_command {
    const char *name;
    uint8_t code;
    int wait_ms;
    // Must match the reply exactly, since pic_data_reply_check compares the first reply byte with
    // this size. An acknowledgement takes 2 bytes; a data reply takes 4 more than its data, for
    // length, code and a two-byte sum, so 16 flash bytes need 20.
    size_t reply_size;
    int after_ms;
};

constexpr pic_command SET_POINTER = {"set_PIC16F1704_flash_pointer", 0x01, 100, 2, 0};
constexpr pic_command SEND_DATA = {"send_data_to_PIC16F1704", 0x02, 100, 2, 0};
constexpr pic_command READ_DATA = {"read_PIC16F1704_flash_data", 0x03, 300, 20, 100};
constexpr pic_command ERASE = {"erase_PIC16F1704_flash", 0x04, 100, 2, 200};
constexpr pic_command WRITE_FLASH = {"write_data_into_PIC16F1704_flash", 0x05, 200, 2, 200};
constexpr pic_command JUMP = {"jump_from_loader_to_app_PIC16F1704", 0x06, 200, 2, 300};
constexpr pic_command RESET = {"reset_PIC16F1704_pic", 0x07, 200, 2, 1000};
constexpr pic_command READ_POINTER = {"read_PIC16F1704_flash_pointer", 0x08, 100, 6, 0};
constexpr pic_command SET_VOLTAGE = {"set_PIC16F1704_voltage", 0x10, 200, 2, 200};
constexpr pic_command WRITE_HASH_ID = {"write_hash_ID_PIC16F1704", 0x12, 400, 2, 200};
constexpr pic_command READ_HASH_ID = {"read_hash_id_PIC16F1704", 0x13, 200, 16, 0};
constexpr pic_command DC_DC = {"enable_PIC16F1704_dc_dc", 0x15, 200, 2, 0};
constexpr pic_command HEART_BEAT = {"heart_beat_PIC16F1704", 0x16, 200, 6, 0};
constexpr pic_command VERSION = {"get_PIC16F1704_software_version", 0x17, 200, 5, 200};
constexpr pic_command GET_VOLTAGE = {"get_PIC16F1704_voltage", 0x18, 200, 5, 0};
constexpr pic_command WRITE_OFFSETS = {"write_temperature_offset_PIC16F1704", 0x22, 200, 2, 200};
constexpr pic_command READ_OFFSETS = {"read_temperature_offset_PIC16F1704", 0x23, 200, 12, 0};
constexpr pic_command SAVE_FREQ = {"save_freq_PIC16F1704", 0x24, 300, 2, 200};
constexpr pic_command GET_FREQ = {"get_PIC16F1704_freq", 0x25, 300, 6, 200};

constexpr int ERASE_LOOPS = 76; // blocks of the application area from word 0x0600
constexpr uint8_t APP_START_HIGH = 0x06;
constexpr uint8_t APP_START_LOW = 0x00;
// Equals ERASE_LOOPS times 32 words (76 x 32 = 2432), so the two constants have to change
// together.
constexpr int PIC_FLASH_WORDS = 2432;
constexpr size_t PIC_LINE_MAX = 1022;

// One whole command. The reply starts as 0xFF bytes, which is also what a
// controller that never answers leaves in it.
std::vector<uint8_t> transact(int handle, const pic_command &c, std::span<const uint8_t> data)
{
    // Pointer 0x0600, for example, goes out as 55 AA 06 01 06 00 00 0D: length 2 + 4, code, data,
    // then the sum 06 + 01 + 06 + 00 = 0x000D, high byte first.
    const std::vector<uint8_t> frame = pic_request_frame(c.code, data);
    std::vector<uint8_t> reply(c.reply_size, 0xFF);
    {
        // One lock spans write, wait and read, so no other user of the mutex can put its own
        // transfer between a request and its reply.
        std::lock_guard<std::mutex> lock(i2c_mutex);
        iic_write(handle, frame.data(), static_cast<uint32_t>(frame.size()));
        upgrade_pause({std::chrono::milliseconds(c.wait_ms), KEPT});
        iic_read(handle, reply.data(), static_cast<uint32_t>(reply.size()));
    }
    // Runs after the lock's scope has ended, so other threads can use the bus meanwhile; a length
    // of 0 returns at once.
    upgrade_pause({std::chrono::milliseconds(c.after_ms), SCALES});
    return reply;
}

// The acknowledged commands of the controller's data set: 0 or -1.
int acked(int handle, const pic_command &c, std::span<const uint8_t> data, bool pointer_form)
{
    // Success rests on the reply bytes alone: the command code echoed, then 0x01. The 0xFF filler
    // of a silent controller matches no code in the table and so counts as a failure.
    const std::vector<uint8_t> reply = transact(handle, c, data);
    if (pic_ack_ok(c.code, reply)) {
        hal_print(pointer_form ? "\n--- %s ok\n" : "\n--- %s ok\n\n", c.name);
        return 0;
    }
    // Reads two reply bytes unchecked, which holds because no row has a reply_size below 2.
    hal_print(pointer_form
                  ? "\n--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n"
                  : "\n--- %s failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n\n",
              c.name, reply[0], reply[1]);
    return -1;
}

// A data reply, checked; the data bytes (after length and code) on success.
bool query(int handle, const pic_command &c, bool dump, std::vector<uint8_t> *data)
{
    // Requests sent through here carry no data. The output vector is written only on success, so
    // callers must test the result before they index it.
    const std::vector<uint8_t> reply = transact(handle, c, {});
    // Comes before the check so that a malformed reply is shown too.
    if (dump)
        hal_print("%s", pic_reply_dump(c.name, reply).c_str());
    uint16_t sum = 0;
    // 1 means a wrong length or code, and the sum is then not computed; 2 means that only the sum
    // differs, so the computed value can be printed.
    switch (pic_data_reply_check(c.code, reply, &sum)) {
    case 1:
        hal_print("\n--- %s failed!\n\n", c.name);
        return false;
    case 2:
        hal_print("\n--- %s failed! crc = 0x%04x\n\n", c.name, sum);
        return false;
    default:
        // A frequency reply 06 25 02 71 00 9E has the sum 0x009E and leaves the bytes 02 71. The
        // check has already ensured at least 4 bytes, so the two iterators can't cross.
        data->assign(reply.begin() + 2, reply.end() - 2);
        return true;
    }
}

// Reset, jump and DC-DC enable: 1 or 0.
int woken(int handle, const pic_command &c, std::span<const uint8_t> data, const char *failure)
{
    const std::vector<uint8_t> reply = transact(handle, c, data);
    if (pic_ack_ok(c.code, reply)) {
        hal_print("%s ok\n", c.name);
        return 1;
    }
    // The format must take name, handle and two reply bytes in this order; being a parameter, it
    // has to be kept in step with these arguments by hand.
    hal_print(failure, c.name, handle, reply[0], reply[1]);
    return 0;
}

constexpr const char *CHAIN_FAILED =
    "%s chain %d failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n";

} // namespace

int reset_PIC16F1704_pic(int handle)
{
    return woken(
        handle, RESET, {},
        "%s i2c-slave %d failed! read_back_data[0] = 0x%02x, read_back_data[1] = 0x%02x\n\n");
}

int jump_from_loader_to_app_PIC16F1704(int handle)
{
    return woken(handle, JUMP, {}, CHAIN_FAILED);
}

int enable_PIC16F1704_dc_dc(int handle, uint8_t enable)
{
    const std::array<uint8_t, 1> data = {enable};
    return woken(handle, DC_DC, data, CHAIN_FAILED);
}

int heart_beat_PIC16F1704(int handle)
{
    const std::vector<uint8_t> r = transact(handle, HEART_BEAT, {});
    // Looks only at the code and the 0x01 after it, in bytes 1 and 2; unlike in query, length and
    // sum play no part.
    if (pic_heart_beat_ok(r)) {
        hal_print("%s ok\n", HEART_BEAT.name);
        return 1;
    }
    hal_print("%s chain %d failed!\n", HEART_BEAT.name, handle);
    hal_print("%s: read_back_data[0] = 0x%x, read_back_data[1] = 0x%x, read_back_data[2] = 0x%x, "
              "read_back_data[3] = 0x%x, read_back_data[4] = 0x%x, read_back_data[5] = 0x%x\n",
              HEART_BEAT.name, r[0], r[1], r[2], r[3], r[4], r[5]);
    return 0;
}

int set_PIC16F1704_flash_pointer(int handle, uint8_t high, uint8_t low)
{
    const std::array<uint8_t, 2> data = {high, low};
    return acked(handle, SET_POINTER, data, true);
}

// The fixed span size makes an array of another length a compile error, so pic_request_frame gets
// exactly 16 bytes.
int send_data_to_PIC16F1704(int handle, std::span<const uint8_t, 16> data)
{
    return acked(handle, SEND_DATA, data, false);
}

int erase_PIC16F1704_flash(int handle)
{
    return acked(handle, ERASE, {}, false);
}

// The frame carries neither address nor data, so the pointer and the 16 bytes have to be sent
// beforehand.
int write_data_into_PIC16F1704_flash(int handle)
{
    return acked(handle, WRITE_FLASH, {}, false);
}

int set_PIC16F1704_voltage(int handle, uint8_t code)
{
    const std::array<uint8_t, 1> data = {code};
    return acked(handle, SET_VOLTAGE, data, false);
}

int write_hash_ID_PIC16F1704(int handle, std::span<const uint8_t, 12> id)
{
    return acked(handle, WRITE_HASH_ID, id, false);
}

int write_temperature_offset_PIC16F1704(int handle, std::span<const uint8_t, 8> offsets)
{
    return acked(handle, WRITE_OFFSETS, offsets, false);
}

int save_freq_PIC16F1704(int handle, uint16_t freq)
{
    // High byte first, the order get_PIC16F1704_freq puts together again: 625 is 0x0271 and goes
    // out as 02 71.
    const std::array<uint8_t, 2> data = {static_cast<uint8_t>(freq >> 8),
                                         static_cast<uint8_t>(freq)};
    return acked(handle, SAVE_FREQ, data, false);
}

int read_PIC16F1704_flash_data(int handle, uint8_t *data16)
{
    std::vector<uint8_t> data;
    if (!query(handle, READ_DATA, true, &data))
        return -1;
    // Copies reply_size - 4 = 16 bytes, so the caller's buffer must hold that many; on failure it
    // stays untouched.
    std::copy(data.begin(), data.end(), data16);
    hal_print("\n--- %s ok\n\n", READ_DATA.name);
    return 0;
}

int read_hash_id_PIC16F1704(int handle, uint8_t *id12)
{
    std::vector<uint8_t> data;
    if (!query(handle, READ_HASH_ID, true, &data))
        return -1;
    // 16 - 4 = 12 bytes are written to the caller's buffer.
    std::copy(data.begin(), data.end(), id12);
    hal_print("\n--- %s ok\n\n", READ_HASH_ID.name);
    return 0;
}

int read_temperature_offset_PIC16F1704(int handle, uint8_t *offsets8)
{
    std::vector<uint8_t> data;
    if (!query(handle, READ_OFFSETS, true, &data))
        return -1;
    // 12 - 4 = 8 bytes, the same count the write command takes.
    std::copy(data.begin(), data.end(), offsets8);
    hal_print("\n--- %s ok\n\n", READ_OFFSETS.name);
    return 0;
}

int get_PIC16F1704_software_version(int handle, uint8_t *version)
{
    std::vector<uint8_t> data;
    if (!query(handle, VERSION, false, &data))
        return -1;
    *version = data[0];
    hal_print("\n--- %s ok, version = 0x%02x\n\n", VERSION.name, *version);
    return 0;
}

int get_PIC16F1704_voltage(int handle, uint8_t *code)
{
    std::vector<uint8_t> data;
    if (!query(handle, GET_VOLTAGE, true, &data))
        return -1;
    *code = data[0];
    hal_print("\n--- %s ok, voltage = 0x%02x\n\n", GET_VOLTAGE.name, *code);
    return 0;
}

int get_PIC16F1704_freq(int handle, uint16_t *freq)
{
    std::vector<uint8_t> data;
    if (!query(handle, GET_FREQ, true, &data))
        return -1;
    *freq = static_cast<uint16_t>(data[0] << 8 | data[1]);
    hal_print("\n--- %s ok, freq = %d\n\n", GET_FREQ.name, *freq);
    return 0;
}

int read_PIC16F1704_flash_pointer(int handle, uint8_t *high, uint8_t *low)
{
    const std::vector<uint8_t> r = transact(handle, READ_POINTER, {});
    uint16_t sum = 0;
    // Checked here rather than through query because the failure message needs all six raw bytes.
    const int check = pic_data_reply_check(READ_POINTER.code, r, &sum);
    if (check == 0) {
        *high = r[2];
        *low = r[3];
        hal_print("\n--- %s ok! flash_addr_h = 0x%02x, flash_addr_l = 0x%02x\n\n",
                  READ_POINTER.name, *high, *low);
        return 0;
    }
    // A wrong sum prints the length and code it expected in the first two places.
    const unsigned b0 = check == 2 ? 6 : r[0], b1 = check == 2 ? 8 : r[1];
    hal_print("\n--- %s failed! read_back_data[0] = 0x%x, read_back_data[1] = 0x%x, "
              "read_back_data[2] = 0x%x, read_back_data[3] = 0x%x, read_back_data[4] = 0x%x, "
              "read_back_data[5] = 0x%x\n\n",
              READ_POINTER.name, b0, b1, r[2], r[3], r[4], r[5]);
    return -1;
}

int erase_PIC16F1704_app_flash(int handle)
{
    // Has to come before the loop: the erase command carries no address of its own.
    set_PIC16F1704_flash_pointer(handle, APP_START_HIGH, APP_START_LOW);
    hal_print("%s: erase_loop = %d\n", "erase_PIC16F1704_app_flash", ERASE_LOOPS);
    // Each round pauses 100 ms for the reply and 200 ms after it, so the loop takes about 76 x 0.3
    // s = 23 s when pauses are not scaled down.
    for (int i = 0; i < ERASE_LOOPS; ++i)
        erase_PIC16F1704_flash(handle);
    return 0;
}

int set_temperature_offset_value(int handle, std::span<const uint8_t, 8> offsets)
{
    hal_print("\n--- %s\n", "set_temperature_offset_value");
    const int result = write_temperature_offset_PIC16F1704(handle, offsets);
    // Taken after a failed write as well, and on top of the command's own 200 ms pause.
    upgrade_pause(upgrade_timing::PIC_OFFSETS_STORE);
    return result;
}

int write_sensor_info_into_pic(int handle)
{
    hal_print("\n--- %s\n", "write_sensor_info_into_pic");
    // The braces set all eight bytes to zero, so this stores an offset of 0 in every position.
    const std::array<uint8_t, 8> zero{};
    return set_temperature_offset_value(handle, zero);
}

int PIC1704_update_pic_app_program(int handle)
{
    hal_print("\n--- update pic program\n");
    const std::string path = pic_app_path();
    // Opened before the reset, so a missing file ends the update with the controller untouched.
    FILE *raw = fopen(path.c_str(), "r");
    if (!raw) {
        hal_print("\n%s: open pic16f1704_app.txt failed\n", "PIC1704_update_pic_app_program");
        return -1;
    }
    std::unique_ptr<FILE, decltype(&fclose)> file(raw, fclose);
    hal_print("pic_flash_length = %d\n", PIC_FLASH_WORDS);
    // The program as 16-bit words, high byte first. A short file leaves the
    // rest of the image zero.
    std::vector<uint8_t> image(PIC_FLASH_WORDS * 2, 0);
    // Room for 1023 characters and the terminator. A longer line would be split by fgets, and its
    // rest would count as another word.
    std::array<char, PIC_LINE_MAX + 2> line{};
    for (int i = 0;
         i < PIC_FLASH_WORDS && fgets(line.data(), static_cast<int>(line.size()), file.get());
         ++i) {
        // One hexadecimal word per line: "3180" becomes the bytes 31 80. A line without a leading
        // hex number gives 0, and bits above the low 16 are dropped.
        const auto word = static_cast<uint16_t>(strtoul(line.data(), nullptr, 16));
        image[static_cast<size_t>(i) * 2] = static_cast<uint8_t>(word >> 8);
        image[static_cast<size_t>(i) * 2 + 1] = static_cast<uint8_t>(word);
    }
    // Closes the file before the slow controller steps; the unique_ptr covers any earlier exit.
    file.reset();
    // Success is 1 here, not 0. Nothing is erased unless the controller has acknowledged the
    // reset.
    if (reset_PIC16F1704_pic(handle) != 1) {
        hal_print("!!! %s: reset pic error!\n\n", "PIC1704_update_pic_app_program");
        return -1;
    }
    erase_PIC16F1704_app_flash(handle);
    // Writing the image back is not part of this update: it stops after the
    // erase and says so, leaving the controller in its loader.
    hal_print("!!! %s: erase flash error!\n\n", "PIC1704_update_pic_app_program");
    return -1;
}
