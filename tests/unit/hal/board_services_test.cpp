// Fans, PWM, LEDs, keys and the LCD against the emulated board: the PWM
// register encodings, the tachometer's edge cases, the fan power switches
// written as files, blinking, key listeners and the LCD screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hal/board_services.h"
#include "hal/fpga.h"
#include "hal/gpio.h"
#include "hal/hal_test_util.h"
#include "hal/platform.h"
#include "hal/platform_flags.h"
#include "hal/sim_child.h"

namespace
{

// Runs the fan, PWM, LED, key and LCD calls against a simulator child process that supplies the
// FPGA bus, the GPIO directory and the LCD. SetUp starts the child, points the environment at it
// and only then calls platform_init; TearDown goes back in the opposite order. The tests act
// through HAL calls or control lines and look at the result in registers, value files, replies and
// log lines. What changes in the background, such as fan speeds, blinking and polled keys, is
// awaited with eventually. The last test needs no child and sets the platform flag by hand.
std::string file_text(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::string text;
    // Takes the first line without its newline, so a file holding "1" and a newline compares equal
    // to "1"; a missing file gives an empty string.
    std::getline(in, text);
    return text;
}

// Polls pred for up to 30 s.
template <typename Pred> bool eventually(Pred pred)
{
    // The limit is only reached on failure, since a condition that holds returns at once. It is
    // long so that a busy machine does not fail the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class BoardServices : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start({"--timing", "off"})) << sim.output;
        // Set ahead of platform_init, so that the start finds the child's paths and not those of a
        // real board.
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        setenv("HAL_CONFIG_PATH", sim.dir.c_str(), 1);
        setenv("TALVERN_GPIO_ROOT", (sim.dir / "gpio").c_str(), 1);
        setenv("TALVERN_LCD_PATH", (sim.dir / "lcd").c_str(), 1);
        // A value no check expects, so a result that was never assigned cannot pass for success.
        int rc = -100;
        output = captured([&] { rc = platform_init(); });
        ASSERT_EQ(rc, 0) << output;
    }

    void TearDown() override
    {
        // The platform is shut down while the child still runs, so its last accesses have
        // something to answer them. Capturing keeps the shutdown messages out of the test output.
        captured([] {
            platform_uninit();
            fpga_uninit();
        });
        // A global that would otherwise carry over into the next test of this process.
        platform_is_q3 = 0;
        for (const char *name :
             {"TALVERN_FPGA_DEVICE", "HAL_CONFIG_PATH", "TALVERN_GPIO_ROOT", "TALVERN_LCD_PATH"})
            unsetenv(name);
        sim.stop();
    }

    static uint32_t pwm_register()
    {
        uint32_t value = 0;
        EXPECT_EQ(fpga_read(FPGA_REG_PWM, &value), 0);
        return value;
    }

    json_ref ctl(const std::string &line)
    {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The reply
        // is tested first, so a line that does not parse fails here without being looked into.
        json_ref reply = parse_json(sim.control(line));
        EXPECT_TRUE(reply && json_is_true(json_object_get(reply.get(), "ok"))) << line;
        return reply;
    }

    // For port 954 the path is gpio/gpio954/value under the child's directory.
    std::string gpio_file(int gpio) { return file_text(sim.dir / "gpio" / ("gpio" + std::to_string(gpio)) / "value"); }

    sim_child sim;
    std::string output;
};

TEST_F(BoardServices, PwmRegisterEncodings)
{
    // The high half holds the duty and the low half 100 minus the duty: 30 gives 0x001E and
    // 0x0046, which is 70. Duties are first brought into 0 to 100, so 150 encodes as 100 and -5 as
    // 0.
    struct {
        int id, duty, rc;
        uint32_t reg; // 0: register unchanged
        const char *line;
    } cases[] = {
        {1, 150, 0, 0x00640000, nullptr}, // cut to 100, low half 0
        {1, 30, 0, 0x001E0046, nullptr},
        {1, 0, 0, 0x00000064, nullptr},
        {1, -5, 0, 0x00000064, nullptr}, // below 0 is off, not a wrapped high half
        {1, 100, 0, 0x00640000, nullptr},
        {2, 40, 0, 0, "pwm type 1 not supported\n"},
        {3, 40, -3, 0, "bad param\n"},
    };
    for (const auto &c : cases) {
        // Read anew for each row, because the two refused rows must leave what the row before them
        // wrote, 0x00640000.
        const uint32_t before = pwm_register();
        int rc = 99;
        std::string out = captured([&] { rc = pwm_set(c.id, c.duty); });
        EXPECT_EQ(rc, c.rc) << c.id << " " << c.duty;
        EXPECT_EQ(pwm_register(), c.reg ? c.reg : before) << c.id << " " << c.duty;
        if (c.line) {
            EXPECT_TRUE(has_hal_line(out, "pwm_set", c.line)) << out;
        }
    }
    // The table ended with a duty of 100, so a known different value is written before reading
    // back.
    pwm_set(1, 30);
    int duty = -1;
    std::string out = captured([&] { EXPECT_EQ(pwm_get(1, &duty), 0); });
    EXPECT_EQ(duty, 30);
    EXPECT_TRUE(has_hal_line(out, "pwm_get", "duty of fpga = 0x1e\n")) << out;
    // Id 2 is known but cannot be read and gives -5, while an unknown id such as 7 gives -3.
    EXPECT_EQ(pwm_get(2, &duty), -5);
    captured([&] { EXPECT_EQ(pwm_get(7, &duty), -3); });

    // Takes a type counted from 0 and returns it plus 1, in step with pwm_set, which reports id 2
    // as type 1.
    EXPECT_EQ(pwm_init(0, 1), 1);
    EXPECT_EQ(pwm_init(1, 1), 2);
    captured([&] { EXPECT_EQ(pwm_init(2, 1), -3); });
}

TEST_F(BoardServices, FanPowerIsWrittenToTheValueFilesAndTheTachometerFollowsTheDuty)
{
    // The test has switched nothing on itself; platform_init already wrote these values.
    EXPECT_EQ(gpio_file(FAN_POWER_GPIO_0), "1");
    EXPECT_EQ(gpio_file(FAN_POWER_GPIO_1), "1");
    EXPECT_EQ(fan_get_max_num(), 2);
    // 6000 rpm in 50 units is 120 rpm per unit, so the 5880 awaited below is 49 units and allows a
    // reading one unit short.
    pwm_set(1, 100);
    // Full duty: the fans spin up to 6000 rpm (50 tachometer units).
    EXPECT_TRUE(eventually([] { return fan_get_realtime_speed(0) >= 5880; }));
    const int speed = fan_get_realtime_speed(1);
    EXPECT_GT(speed, 0);
    // Readings come in whole tachometer units, whatever speed the second fan has reached by now.
    EXPECT_EQ(speed % FAN_TACH_RPM_UNIT, 0);
}

TEST_F(BoardServices, FanReadGivesUpAfterSixMisses)
{
    // A fan the multiplexer never shows.
    auto t0 = std::chrono::steady_clock::now();
    // Only fans 0 and 1 exist, so number 5 never turns up and the attempts run out.
    EXPECT_EQ(fan_get_realtime_speed(5), -1);
    // Only a lower bound: the attempts must be spread over time, and a slow machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(55));

    // One fan without tachometer signal: the other still reads.
    ctl("fan 1 notach");
    EXPECT_EQ(fan_get_realtime_speed(1), -1);
    EXPECT_NE(fan_get_realtime_speed(0), -1);
    ctl("fan * notach");
    EXPECT_EQ(fan_get_realtime_speed(0), -1);
    // A stopped fan is seen, at speed 0 once it ran down.
    ctl("fan * stopped");
    // 0 means a fan that is there but stands still, unlike the -1 for a missing signal. It takes a
    // while to run down, hence the wait.
    EXPECT_TRUE(eventually([] { return fan_get_realtime_speed(0) == 0; }));
}

TEST_F(BoardServices, LedsSteadyAndBlinking)
{
    const int red = ui_gpio_of(UI_RED_LED);
    // 0 would mean the LED has no port, and the file checks below would look in the wrong place.
    ASSERT_NE(red, 0);
    captured([] { EXPECT_EQ(red_led_on(), 0); });
    EXPECT_EQ(gpio_file(red), "1");
    captured([] { EXPECT_EQ(red_led_off(), 0); });
    EXPECT_EQ(gpio_file(red), "0");

    // The beeper has no port here and gives -1; a value that is neither on nor off, such as 7,
    // gives -2.
    std::string out = captured([] { EXPECT_EQ(beeper_on(), -1); });
    EXPECT_TRUE(has_hal_line(out, "gpio_ctrl_ui", "unsuported gpio port\n")) << out;
    captured([] { EXPECT_EQ(gpio_ctrl_ui(UI_GREEN_LED, 7), -2); });

    captured([] { EXPECT_EQ(green_led_flicker(), 0); });
    const int green = ui_gpio_of(UI_GREEN_LED);
    // Both levels have to be seen, since a LED left steady would satisfy either check alone.
    EXPECT_TRUE(eventually([&] { return gpio_file(green) == "1"; }));
    EXPECT_TRUE(eventually([&] { return gpio_file(green) == "0"; }));
    out = captured([] { EXPECT_EQ(gpio_set_led_filker_freq(UI_GREEN_LED, 600), 0); });
    EXPECT_TRUE(has_hal_line(out, "gpio_set_led_filker_freq",
                             "update the freq interval of port[" + std::to_string(green) +
                                 "] from 200 to 600\n"))
        << out;
    // The LED must still blink after its interval was changed from 200 to 600.
    EXPECT_TRUE(eventually([&] { return gpio_file(green) == "1"; }));
    captured([] { EXPECT_EQ(green_led_on(), 0); }); // steady again
}

// Atomic because the poller calls the listener while the test reads the counts, and global because
// a listener is a plain function that cannot carry state.
std::atomic<int> reset_presses{0};
std::atomic<int> reset_releases{0};
void key_listener_1(int type, bool pressed)
{
    if (type == UI_RESET_KEY)
        (pressed ? reset_presses : reset_releases).fetch_add(1);
}
// Does nothing; it only fills listener places.
void key_listener_other(int, bool) {}

TEST_F(BoardServices, KeyListenersHearThePolledKeys)
{
    captured([] {
        // One counting listener and UI_MAX_LISTENERS - 1 idle ones fill the table exactly, so the
        // next registration must be refused. The same function may be registered more than once.
        EXPECT_EQ(reg_key_callback(key_listener_1), 0);
        for (int i = 0; i < UI_MAX_LISTENERS - 1; ++i)
            EXPECT_EQ(reg_key_callback(key_listener_other), 0);
    });
    std::string out = captured([] { EXPECT_EQ(reg_key_callback(key_listener_other), -2); });
    EXPECT_TRUE(has_hal_line(out, "reg_key_callback", "no more listener available\n")) << out;

    // The poller's first pass over a port reports it as it is: released.
    // That pass may have run before the listeners above were in place, so the
    // reset key's port is registered afresh to get a first pass they hear.
    const int reset = ui_gpio_of(UI_RESET_KEY);
    ASSERT_NE(reset, 0);
    captured([reset] {
        // Removing and adding the port makes the poller treat it as new.
        EXPECT_EQ(gpio_unreg_callback(reset, gpio_key_callback), 0);
        EXPECT_EQ(gpio_reg_callback(reset, gpio_key_callback), 0);
    });
    // Waiting for the first report ensures that the poller knows the key as released before it is
    // pressed. The count may already be higher than 1 if the earlier pass was heard as well, hence
    // the >=.
    EXPECT_TRUE(eventually([] { return reset_releases.load() >= 1; }));
    ctl("key reset pressed");
    EXPECT_TRUE(eventually([] { return reset_presses.load() == 1; }));
    ctl("key reset released");
    EXPECT_TRUE(eventually([] { return reset_releases.load() >= 2; }));

    // Called directly, without the poller, to reach the branch for a port that is no key.
    out = captured([] { gpio_key_callback(12, 1); });
    EXPECT_TRUE(has_hal_line(out, "gpio_key_callback", "gpio port 12 is not a supported key\n"));
    // As many removals as registrations, so that no listener of this test remains for the next.
    captured([] {
        EXPECT_EQ(unreg_key_callback(key_listener_1), 0);
        for (int i = 0; i < UI_MAX_LISTENERS - 1; ++i)
            unreg_key_callback(key_listener_other);
    });
}

TEST_F(BoardServices, LcdTextRunsOnToTheNextLine)
{
    // No device at the path: the message, and nothing is written.
    setenv("TALVERN_LCD_PATH", (sim.dir / "missing" / "lcd").c_str(), 1);
    std::string out = captured([] { EXPECT_EQ(lcd_show_result(0, "x", 1), -1); });
    EXPECT_TRUE(has_hal_line(out, "lcd_init", "open lcd failed!!!\n")) << out;
    EXPECT_TRUE(has_hal_line(out, "lcd_show_result",
                             "failed to init " + (sim.dir / "missing" / "lcd").string() + "\n"));

    // The failed attempt is not remembered: with a good path the next call works without starting
    // the platform again.
    setenv("TALVERN_LCD_PATH", (sim.dir / "lcd").c_str(), 1);
    EXPECT_EQ(lcd_show_result(0, "talvern", 7), 0);
    EXPECT_EQ(lcd_show_result(2, "0123456789abcdefWXYZ", 20), 0);
    // Lines count from 0 to 3, so 4 is the first one out of range.
    captured([] { EXPECT_EQ(lcd_show_result(4, "x", 1), -3); });
    json_ref reply = ctl("lcd");
    json_t *lines = json_object_get(reply.get(), "lines");
    ASSERT_EQ(json_array_size(lines), 4u);
    EXPECT_STREQ(json_string_value(json_array_get(lines, 0)), "talvern         ");
    EXPECT_STREQ(json_string_value(json_array_get(lines, 1)), "                ");
    EXPECT_STREQ(json_string_value(json_array_get(lines, 2)), "0123456789abcdef");
    EXPECT_STREQ(json_string_value(json_array_get(lines, 3)), "WXYZ            ");
    EXPECT_EQ(lcd_clear_result(), 0);
}

TEST(BoardServicesNoRoot, FanPowerWithAMissingGpioRootFailsWithTheMessages)
{
    setenv("TALVERN_GPIO_ROOT", "/nonexistent/talvern-gpio", 1);
    // Sets the flag without a real start, so that fan_init gets past its first check and reaches
    // the missing GPIO directory.
    platform_inited.store(true);
    int rc = 0;
    std::string out = captured([&] { rc = fan_init(); });
    platform_inited.store(false);
    unsetenv("TALVERN_GPIO_ROOT");
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has_hal_line(out, "gpio_export", "Failed to open export for writing!\n")) << out;
    EXPECT_TRUE(has_hal_line(out, "fan_init", "gpio954 system call failed -2\n")) << out;

    // With the flag false again the call stops at that first check and gives the other message.
    out = captured([&] { rc = fan_init(); });
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(has_hal_line(out, "fan_init", "please init platform first!!\n")) << out;
}

} // namespace
