// An emulated control board for the tests above the HAL: talvern-sim as a
// child process with timing off, the HAL pointed at it through the
// environment, and the device layer brought up on it as the daemon does.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/general/hex_text.h"
#include "device/device.h"
#include "hal/fpga.h"
#include "hal/hal_test_util.h"
#include "hal/platform.h"
#include "hal/platform_flags.h"
#include "hal/sim_child.h"

struct emulated_board {
    sim_child sim;
    std::string bring_up_output; // what dev_init_fpga printed

    emulated_board() = default;
    emulated_board(const emulated_board &) = delete;
    emulated_board &operator=(const emulated_board &) = delete;
    ~emulated_board() { stop(); }

    // Starts the emulator with timing off and the extra arguments, and sets
    // the three variables it prints; false with the reason in sim.output.
    bool start(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"--timing", "off"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args))
            return false;
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        setenv("HAL_CONFIG_PATH", sim.dir.c_str(), 1);
        setenv("TALVERN_GPIO_ROOT", (sim.dir / "gpio").c_str(), 1);
        return true;
    }

    // dev_init_fpga, quietly; its result. The keys' poller reports each port
    // it watches on its first look at it (from "unknown" to the port's
    // level), a poll period after bring-up: that report is waited for here,
    // so that it lands in bring_up_output and not in what a test captures
    // next.
    int bring_up()
    {
        int rc = -100;
        bring_up_output = captured([&] {
            rc = dev_ctrl()->dev_init_fpga();
            // The LED blinker logs its start on its own time: here, not in
            // what a test captures next.
            if (rc == 0) {
                EXPECT_TRUE(threads_named({"led_blink__0"}));
            }
        });
        const size_t watched = occurrences(bring_up_output, "to callback map");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rc == 0 && occurrences(bring_up_output, "gpio port ") < watched &&
               std::chrono::steady_clock::now() < deadline)
            bring_up_output +=
                captured([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        return rc;
    }

    // start, then bring_up: the board as the daemon finds it after the
    // platform step. Failures carry the emulator's or the HAL's output.
    testing::AssertionResult up(const std::vector<std::string> &extra)
    {
        if (!start(extra))
            return testing::AssertionFailure() << "emulator: " << sim.output;
        if (int rc = bring_up(); rc != 0)
            return testing::AssertionFailure() << "dev_init_fpga " << rc << ": " << bring_up_output;
        return testing::AssertionSuccess();
    }

    // Takes the platform down and forgets the chains, so the next board in
    // the same process starts from nothing.
    void stop()
    {
        captured([] {
            platform_uninit();
            fpga_uninit();
        });
        total_chain = 0;
        g_chain_id[0] = 255;
        for (int i = 1; i < MAX_CHAINS; ++i)
            g_chain_id[i] = 0;
        platform_is_q3 = 0;
        unsetenv("TALVERN_FPGA_DEVICE");
        unsetenv("HAL_CONFIG_PATH");
        unsetenv("TALVERN_GPIO_ROOT");
        sim.stop();
    }

    // A control command. Bus writes are not answered, so a register read
    // first makes sure the emulator has run every write sent before it.
    json_ref control(const std::string &line)
    {
        uint32_t fence = 0;
        fpga_read(FPGA_REG_CONFIG, &fence);
        json_ref reply = parse_json(sim.control(line));
        EXPECT_TRUE(reply && json_is_true(json_object_get(reply.get(), "ok"))) << line;
        return reply;
    }

    // The frames the chips of a link received since its last clear, in hex.
    std::vector<std::string> host_frames(int link)
    {
        json_ref reply = control("traffic " + std::to_string(link) + " 256");
        std::vector<std::string> frames;
        json_t *list = reply ? json_object_get(reply.get(), "frames") : nullptr;
        for (size_t i = 0; list && i < json_array_size(list); ++i) {
            json_t *f = json_array_get(list, i);
            if (std::string(json_string_value(json_object_get(f, "dir"))) == "host")
                frames.push_back(json_string_value(json_object_get(f, "hex")));
        }
        return frames;
    }

    // A number of one chip's entry in the emulator's chip list (0 for null).
    int64_t chip_field(int link, size_t chip, const char *field)
    {
        json_ref reply = control("chips " + std::to_string(link) + " " + std::to_string(chip));
        json_t *c = reply ? json_array_get(json_object_get(reply.get(), "chips"), 0) : nullptr;
        return json_integer_value(json_object_get(c, field));
    }

    // A counter of a link ("commands", "works", "rx_bytes" ...).
    int64_t link_counter(int link, const char *field)
    {
        json_ref reply = control("counters " + std::to_string(link));
        json_t *l = reply ? json_array_get(json_object_get(reply.get(), "links"), 0) : nullptr;
        return json_integer_value(json_object_get(l, field));
    }
};
