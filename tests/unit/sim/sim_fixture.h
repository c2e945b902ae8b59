// An emulator in the test process, reached through the HAL over its
// register bus, with timing off; frame builders for the chip line.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <jansson.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/crc.h"
#include "hal/fpga.h"
#include "hal/hal_test_util.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"
#include "sim/sim.h"

using bytes = std::vector<uint8_t>;

// A missing key or a value that is not an integer gives 0, as jansson does, so an expected 0 does
// not show that the key exists.
inline int64_t json_int_at(json_t *obj, const char *key)
{
    return json_integer_value(json_object_get(obj, key));
}

// ---- frames of the chip line ----------------------------------------------

inline bytes command_frame(uint8_t cmd, const bytes &operands)
{
    // The length byte counts the command, itself, the operands and the CRC, but not the two
    // leading bytes. Two operands give 5, in a frame of 7 bytes.
    bytes f = {0x55, 0xAA, cmd, static_cast<uint8_t>(operands.size() + 3)};
    f.insert(f.end(), operands.begin(), operands.end());
    // The CRC covers the command up to the last operand, counted in bits: length 5 gives (5 - 1) *
    // 8 = 32.
    f.push_back(QX_CRC5(f.data() + 2, (f[3] - 1u) * 8u));
    return f;
}

// Most significant byte first, the order of values sent to the chips; register replies carry
// theirs the other way round.
inline bytes be(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes set_address(uint8_t addr)
{
    return command_frame(0x40, {addr, 0x00});
}
inline bytes chain_inactive()
{
    return command_frame(0x53, {0x00, 0x00});
}
inline bytes write_reg_all(uint8_t reg, uint32_t value)
{
    // The 0x00 fills the place where write_reg_one has the chip address; the command byte tells
    // the two forms apart.
    return command_frame(0x51, cat({0x00, reg}, be(value)));
}
inline bytes write_reg_one(uint8_t chip, uint8_t reg, uint32_t value)
{
    return command_frame(0x41, cat({chip, reg}, be(value)));
}
inline bytes read_reg_all(uint8_t reg)
{
    return command_frame(0x52, {0x00, reg});
}
inline bytes read_reg_one(uint8_t chip, uint8_t reg)
{
    return command_frame(0x42, {chip, reg});
}
inline bytes write_core_all(uint8_t reg, uint8_t core, uint32_t value)
{
    return command_frame(0x54, cat({0x00, reg, core}, be(value)));
}
inline bytes read_core_one(uint8_t chip, uint8_t reg, uint8_t core)
{
    return command_frame(0x45, {chip, reg, core});
}

inline bytes work_packet(uint8_t slot, const bytes &payload, bool good_crc = true)
{
    // Unlike in command_frame, the length byte counts the payload alone, so a payload may have at
    // most 255 bytes. With 40 bytes the whole frame is 5 + 40 + 2 = 47.
    bytes f = {0x55, 0xAA, 0x20, static_cast<uint8_t>(payload.size()), slot};
    f.insert(f.end(), payload.begin(), payload.end());
    uint16_t crc = QX_CRC16(f.data() + 2, f.size() - 2);
    // One flipped bit spoils the CRC and leaves the rest of the frame well formed.
    if (!good_crc)
        crc ^= 1;
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

struct reg_reply {
    uint32_t value;
    uint8_t addr;
    uint8_t reg;
    bool crc_ok;
};

// 10-byte chip register replies, in order.
inline std::vector<reg_reply> reg_replies(const bytes &stream)
{
    // Steps in fixed tens with no search for the next frame start, so the stream must hold
    // register replies only. A stray byte shifts all that follow and shows up in the checks.
    std::vector<reg_reply> out;
    for (size_t i = 0; i + 10 <= stream.size(); i += 10) {
        const uint8_t *f = stream.data() + i;
        EXPECT_EQ(f[0], 0xAA);
        EXPECT_EQ(f[1], 0x55);
        EXPECT_EQ(f[2], 0x08);
        // The top three bits of the last byte are zero in a register reply; a nonce reply of the
        // same length has 0x80 set there.
        EXPECT_EQ(f[9] & 0xE0, 0) << "register reply with marker bits";
        // Least significant byte first. The cast keeps the top byte from being shifted into the
        // sign bit of an int.
        uint32_t value = f[3] | f[4] << 8 | f[5] << 16 | static_cast<uint32_t>(f[6]) << 24;
        // The CRC covers 59 bits: the seven bytes f[2] to f[8], 56 bits, and the three marker bits
        // on top of the CRC itself.
        out.push_back({value, f[7], f[8], QX_CRC5(f + 2, 59) == (f[9] & 0x1F)});
    }
    EXPECT_EQ(stream.size() % 10, 0u);
    return out;
}

// ---- the fixture ----------------------------------------------------------

class SimTest : public testing::Test
{
  protected:
    void TearDown() override
    {
        // The HAL lets go of the bus while the emulator still runs, and the directory goes last,
        // after its user. The variable and the platform flag belong to the whole process and would
        // otherwise reach the next test.
        fpga_uninit();
        sim.reset();
        unsetenv("TALVERN_FPGA_DEVICE");
        platform_is_q3 = 0;
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    // Starts an emulator with timing off and the changes edit makes.
    void start(const std::function<void(sim_options &)> &edit = nullptr)
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char templ[] = "/tmp/talvern-sim-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        sim_options options;
        options.dir = dir.string();
        options.timing = false;
        // Runs after dir and the defaults are set, so edit can build paths from dir and can turn
        // timing back on.
        if (edit)
            edit(options);
        std::string error;
        sim = sim_start(options, &error);
        ASSERT_TRUE(sim) << error;
        platform_is_q3 = options.q3 ? 1 : 0;
        setenv("TALVERN_FPGA_DEVICE", sim_bus_path(*sim).c_str(), 1);
        // Starts as a failure, so the check below passes only if fpga_init ran and returned 0.
        int rc = -1;
        captured([&] { rc = fpga_init(); });
        ASSERT_EQ(rc, 0);
    }

    // A control command, after a bus read that makes sure every earlier
    // (unanswered) bus write has been run.
    json_ref ctl(const std::string &command)
    {
        uint32_t fence = 0;
        fpga_read(FPGA_REG_CONFIG, &fence);
        json_ref reply = parse_json(sim_control(*sim, command));
        EXPECT_TRUE(reply && json_is_true(json_object_get(reply.get(), "ok"))) << command;
        return reply;
    }

    // The result is borrowed from reply and is valid only as long as reply lives; it is null when
    // i is past the end.
    json_t *chip_info(json_ref &reply, size_t i)
    {
        return json_array_get(json_object_get(reply.get(), "chips"), i);
    }

    void send(const bytes &frame, int link = 0)
    {
        ASSERT_EQ(uart_send(link, frame.data(), static_cast<uint32_t>(frame.size())),
                  static_cast<int>(frame.size()));
    }

    // Everything in the link's receive FIFO now. With timing off the chips
    // have answered by the time the host reads.
    bytes take(int link = 0)
    {
        bytes out;
        uint8_t buffer[256];
        // Reads until a call brings nothing, as a full FIFO of 1023 bytes takes at least four
        // buffers.
        for (int n; (n = uart_receive(link, buffer, sizeof buffer, 0)) > 0;)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }

    // Waits for n bytes from a chip search; the bound only stops a broken
    // emulator from hanging the run.
    bytes wait_bytes(size_t n, int link = 0, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        bytes out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        uint8_t buffer[256];
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            // Asks for no more than is still missing, so bytes after the first n stay in the FIFO
            // for the next read.
            int k = uart_receive(
                link, buffer,
                static_cast<uint32_t>(std::min<size_t>(sizeof buffer, n - out.size())), 0);
            if (k > 0)
                out.insert(out.end(), buffer, buffer + k);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // May be short when the limit ran out, so callers check the size.
        return out;
    }

    // Addresses 0x00, 0x40, 0x80, 0xC0 for a chain of four.
    void address_chips(int link = 0, int chips = 4)
    {
        // Sent first, before any address is given out. The addresses are then spread evenly: 64
        // chips get steps of 256 / 64 = 4, from 0 to 252.
        send(chain_inactive(), link);
        for (int i = 0; i < chips; ++i)
            send(set_address(static_cast<uint8_t>(i * (256 / chips))), link);
    }

    // Empty until start() has made the directory, which TearDown checks before it removes
    // anything.
    std::filesystem::path dir;
    sim_handle sim;
};
