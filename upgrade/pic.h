// The PIC16F1704 controller of each hash board: its framed command set over
// the board's I2C bus (reached through the FPGA's I2C master).
//
// A request is 55 AA, LEN (bytes from LEN to the end), the command code, up
// to 16 data bytes and a 16-bit sum of LEN, code and data, high byte first.
// Replies are a two-byte acknowledge (code, 01), a data reply (length, code,
// data, 16-bit sum of the bytes before it) or the six-byte heart-beat reply.
//
// i2c_mutex serialises whole commands of every board and thread: the write,
// the wait the controller needs and the read of its reply.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

extern std::mutex i2c_mutex;

inline constexpr size_t PIC_MAX_DATA = 16;

// 55 AA LEN code data SUM.
std::vector<uint8_t> pic_request_frame(uint8_t code, std::span<const uint8_t> data);
// 16-bit sum of the bytes (wrapping).
uint16_t pic_sum16(std::span<const uint8_t> bytes);
// Acknowledge check: code, then 0x01.
bool pic_ack_ok(uint8_t code, std::span<const uint8_t> reply);
// Data reply check: 0 good; 1 wrong length or code byte; 2 wrong sum (the
// computed sum in *sum).
int pic_data_reply_check(uint8_t code, std::span<const uint8_t> reply, uint16_t *sum);
// Heart-beat reply check: byte 1 is 0x16 and byte 2 is 0x01.
bool pic_heart_beat_ok(std::span<const uint8_t> reply);
// The dump line some queries print before checking their reply.
std::string pic_reply_dump(const char *name, std::span<const uint8_t> reply);

// Path of the controller's application file: TALVERN_PIC_APP when set and
// not empty, else the SD card's file.
std::string pic_app_path();

// 1 on success, 0 on failure (the tool adds these up).
int reset_PIC16F1704_pic(int handle);
int jump_from_loader_to_app_PIC16F1704(int handle);
int enable_PIC16F1704_dc_dc(int handle, uint8_t enable);
int heart_beat_PIC16F1704(int handle);

// 0 on success, -1 on failure; reading operations store only on success.
int set_PIC16F1704_flash_pointer(int handle, uint8_t high, uint8_t low);
int send_data_to_PIC16F1704(int handle, std::span<const uint8_t, 16> data);
int read_PIC16F1704_flash_data(int handle, uint8_t *data16);
int erase_PIC16F1704_flash(int handle);
int write_data_into_PIC16F1704_flash(int handle);
int read_PIC16F1704_flash_pointer(int handle, uint8_t *high, uint8_t *low);
int set_PIC16F1704_voltage(int handle, uint8_t code);
int write_hash_ID_PIC16F1704(int handle, std::span<const uint8_t, 12> id);
int read_hash_id_PIC16F1704(int handle, uint8_t *id12);
int get_PIC16F1704_software_version(int handle, uint8_t *version);
int get_PIC16F1704_voltage(int handle, uint8_t *code);
int write_temperature_offset_PIC16F1704(int handle, std::span<const uint8_t, 8> offsets);
int read_temperature_offset_PIC16F1704(int handle, uint8_t *offsets8);
int save_freq_PIC16F1704(int handle, uint16_t freq);
int get_PIC16F1704_freq(int handle, uint16_t *freq);

int erase_PIC16F1704_app_flash(int handle);
int set_temperature_offset_value(int handle, std::span<const uint8_t, 8> offsets);
int write_sensor_info_into_pic(int handle);
int PIC1704_update_pic_app_program(int handle);
