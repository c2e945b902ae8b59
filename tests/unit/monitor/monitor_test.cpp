// The monitor's rules: the chip-status text, the hash-rate samples and the
// low-rate event, the fan duty step, and whole rounds of the six tasks on
// an emulated chain (sensor reads, the fan regulation, a dead sensor, fans
// without tachometer signal, a chip missing from the address scan).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "backend/chip_cmd.h"
#include "backend/runtime.h"
#include "backend/runtime_threads.h"
#include "backend/setup.h"
#include "hal/fan.h"
#include "hal/fpga.h"
#include "monitor/monitor.h"
#include "monitor/task_timer.h"
#include "support/emulated_board.h"

namespace
{

// One row of the chip-text table: the status codes handed in, and the text, good-chip count and
// event bits expected back.
struct text_case {
    std::vector<uint32_t> states;
    const char *text;
    int good;
    uint64_t events;
};

// Each status code becomes one character: 0 gives o, 1 gives #, 2 gives X, 3 gives x, and 7 falls
// to *. The codes 1, 2 and 3 also set an event bit, while 7 sets none and is not counted as good.
TEST(ChipText, OneCharacterPerChipWithASpaceAfterEveryEighth)
{
    const std::vector<uint32_t> twenty(20, CHIP_STATUS_OK);
    // The space follows the chips with index 8 and 16, so the first group holds nine characters
    // and twenty chips split as 9 + 8 + 3.
    const text_case cases[] = {
        {{0, 0, 1, 0}, "oo#o", 3, EVENT_CHIP_DEAD},
        {{0, 2, 3, 7}, "oXx*", 1, EVENT_CHIP_NO_NONCE | EVENT_CHIP_SLOW},
        {twenty, "ooooooooo oooooooo ooo", 20, 0}, // after chips 8 and 16
        {{}, "", 0, 0},
    };
    for (const text_case &c : cases) {
        // Both outputs start at values no row expects, so a function that left them unwritten
        // would fail, even for the empty chain.
        int good = -1;
        uint64_t events = 99;
        EXPECT_EQ(make_chip_text(c.states.data(), static_cast<int>(c.states.size()), &good, &events),
                  c.text);
        EXPECT_EQ(good, c.good) << c.text;
        EXPECT_EQ(events, c.events) << c.text;
    }
    // The record keeps at most 255 characters.
    const std::vector<uint32_t> many(256, CHIP_STATUS_OK);
    // With its spaces the text for 256 chips would be longer than 256 characters, so the cut
    // applies to the finished text. Null is accepted for both outputs.
    EXPECT_EQ(make_chip_text(many.data(), 256, nullptr, nullptr).size(), 255u);
}

// The step is cut toward zero before it is added. At 75 the step is 15 / 2 = 7, so 50 becomes 57;
// at 59.5 it is -0.25, cut to 0, so 50 stays, where cutting the sum 49.75 would give 49. The last
// two rows hit the bounds: 90 + 97 is held at 100, and 10 + 0 is raised to 20.
TEST(FanDuty, HalfTheDistanceFromSixtyWithinTwentyAndHundred)
{
    struct {
        double average;
        int current, duty;
    } cases[] = {
        {75.0, 50, 57}, {20.0, 30, 20}, {61.9, 50, 50}, {59.5, 50, 50},
        {58.0, 50, 49}, {255.99, 90, 100}, {60.0, 10, 20},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fan_duty_for(c.average, c.current), c.duty) << c.average << " " << c.current;
}

// One call of the rate update: seconds since the start, the running nonce total (not an
// increment), and the three rates and low bit expected afterwards.
struct rate_step {
    int at_s;
    uint64_t nonces;
    double rate_5s, rate_avg, rate_2min;
    bool low;
};

// A sample is taken once five seconds have passed since the last one, and the call times are
// passed in, so the test does not sleep.
TEST(HashRate, FiveSecondSamplesRunningMeanAndTheLowRateBit)
{
    monitor_reset_for_test();
    backend_runtime rt(backend_template_vbk);
    rt.device_id = 0;
    rt.chip_num = 4;
    rt.core_num = 4;
    rt.ticket_mask = 20;
    rt.freq = 2; // theory 4 x 4 x 1e6 x 2 = 32e6; low below 28.8e6
    // With a ticket mask of 20 each nonce stands for 2^20 hashes, so 100 nonces in 5 s make 20 x
    // 2^20, about 21e6.
    const double m = 1 << 20;
    // The call at 10 s comes 2 s after a sample, so it changes no rate and does not move the
    // baseline: the sample at 13 s counts 300 - 100 = 200 nonces. The two-minute rate divides by
    // its full 24 samples from the start, so early on it is far below the others. At 13 s both the
    // 5 s rate (about 42e6) and the mean (about 31e6) exceed 28.8e6, which clears the low bit.
    const rate_step steps[] = {
        {0, 0, 0, 0, 0, false},  // no nonce yet: the clock restarts
        {3, 0, 0, 0, 0, false},
        {7, 100, 0, 0, 0, true}, // 4 s since the restart: no sample yet, mean 0
        {8, 100, 100 / 5.0 * m, 100 / 5.0 * m, 100 / 5.0 * m / 24, true},
        {10, 150, 100 / 5.0 * m, 100 / 5.0 * m, 100 / 5.0 * m / 24, true},
        {13, 300, 200 / 5.0 * m, 30 * m, 60 * m / 24, false},
        {18, 310, 10 / 5.0 * m, (2 + 2 * 30) / 3.0 * m, 62 * m / 24, true},
    };
    const auto t0 = std::chrono::steady_clock::now();
    for (const rate_step &s : steps) {
        rt.nonces_found = s.nonces;
        // The flag is emptied before each update, so the event checked below was raised by this
        // step and is not left from an earlier one.
        get_flag_from_monitor(&rt)->hashrate = {};
        update_hashrate_at(&rt, t0 + std::chrono::seconds(s.at_s));
        monitor_status st;
        ASSERT_EQ(read_status_from_monitor(&st, &rt), 0);
        EXPECT_DOUBLE_EQ(st.rate_theory, 32e6);
        EXPECT_NEAR(st.rate_5s, s.rate_5s, 1) << "at " << s.at_s;
        EXPECT_NEAR(st.rate_avg, s.rate_avg, 2) << "at " << s.at_s;
        EXPECT_NEAR(st.rate_2min, s.rate_2min, 1) << "at " << s.at_s;
        // The low bit is compared only for steps that have nonces; the first two rows are checked
        // for their rates alone.
        if (s.nonces) {
            EXPECT_EQ(get_flag_from_monitor(&rt)->hashrate.event == EVENT_HASHRATE_LOW, s.low)
                << "at " << s.at_s;
        }
    }
}

// The sum is 3 + 4 + 5 + 6 = 18: the shares are left out, and of hw_errors only the low 32 bits
// count. The detail text prints the same counter whole, as 4294967299.
TEST(HashRate, ErrorsSumTheLowWordsOfFourCounters)
{
    monitor_reset_for_test();
    backend_runtime rt(backend_template_vbk);
    rt.device_id = 1;
    rt.chip_num = 2;
    rt.chip_stats = std::make_unique<chip_stat[]>(2);
    rt.chip_stats[0].hw_errors = (1ull << 32) + 3; // the high word does not count
    rt.chip_stats[0].diff_mismatch = 4;
    rt.chip_stats[1].repeated = 5;
    rt.chip_stats[1].crc_errors = 6;
    rt.chip_stats[1].shares = 100;
    rt.nonces_found = 1;
    update_hashrate(&rt);
    monitor_status st;
    read_status_from_monitor(&st, &rt);
    EXPECT_EQ(st.errors, 18);
    EXPECT_EQ(nonce_detail_text(&rt),
              "device 1 nonce test detail:\n 0 0 4294967299 4 0 0||\n 100 0 0 0 5 6||\n");
}

// An unset or empty variable and the default value itself give 120000 ms without a message. A
// usable shorter value is taken and announced, and anything else falls back to the default with a
// complaint. The twenty-digit value does not fit in 64 bits and must be refused, not wrapped into
// range.
TEST(ChipStatusPeriod, ShortenedOnlyByAUsableValueAndEitherWaySaid)
{
    const struct {
        const char *value; // null: unset
        int ms;
        const char *said; // a text the log must hold, or null for silence
    } cases[] = {
        {nullptr, 120000, nullptr},
        {"", 120000, nullptr},
        {"120000", 120000, nullptr},
        {"5000", 5000,
         "TALVERN_MONITOR_CHIP_STATUS_MS=5000: chip states every 5000 ms instead of 120000 ms"},
        {"1", 1, "chip states every 1 ms"},
        {"0", 120000, "is not a number of milliseconds from 1 to 120000; using 120000 ms"},
        {"120001", 120000, "is not a number of milliseconds"},
        {"5s", 120000, "is not a number of milliseconds"},
        {"99999999999999999999", 120000, "is not a number of milliseconds"},
    };
    for (const auto &c : cases) {
        const char *shown = c.value ? c.value : "unset";
        if (c.value)
            setenv("TALVERN_MONITOR_CHIP_STATUS_MS", c.value, 1);
        else
            unsetenv("TALVERN_MONITOR_CHIP_STATUS_MS");
        // Capturing starts before the call, because the message is written to standard output
        // during it.
        testing::internal::CaptureStdout();
        EXPECT_EQ(monitor_chip_status_period(), c.ms) << shown;
        const std::string said = testing::internal::GetCapturedStdout();
        if (c.said)
            EXPECT_NE(said.find(c.said), std::string::npos) << shown << ": " << said;
        else
            EXPECT_EQ(said, "") << shown;
    }
    // The environment belongs to the whole process, so a value left here would reach the tests
    // that run later.
    unsetenv("TALVERN_MONITOR_CHIP_STATUS_MS");
}

// ---- whole rounds on an emulated chain ----------------------------------

constexpr uint8_t ADDRESSES[] = {0x00, 0x40, 0x80, 0xC0};

// One vbk chain on link 0 with its reply reader, in the created-runtime
// table for the whole run (the table keeps what is put into it).
class MonitorRounds : public testing::Test
{
  protected:
    // The board and the chain are shared by the tests of this suite, so what one test changes is
    // still there for the next unless SetUp restores it.
    static inline std::unique_ptr<emulated_board> board;
    static inline backend_runtime *rt = nullptr;

    // The order matters: the board must be up before the FPGA is configured, and the reply reader
    // must have its queue before its thread starts. The monitor is initialised last, on a chain
    // that is complete and registered.
    static void SetUpTestSuite()
    {
        board = std::make_unique<emulated_board>();
        ASSERT_TRUE(board->up({"--slots", "0", "--chips", "4"}));
        captured([] { dev_ctrl()->dev_config_fpga(3125000); });
        // Static storage keeps the runtime alive past the suite, so the pointer left in the table
        // stays valid.
        static backend_runtime chain(backend_template_vbk);
        rt = &chain;
        rt->device_id = 0;
        rt->chip_addr.assign(std::begin(ADDRESSES), std::end(ADDRESSES));
        rt->chip_nonce_count = std::make_unique<std::atomic<uint32_t>[]>(4);
        rt->chip_bitmask = std::make_unique<std::atomic<uint32_t>[]>(1);
        rt->chip_stats = std::make_unique<chip_stat[]>(4);
        rt->freq = 100;
        rt->resp_queue = queue_new(1, 0);
        // Both names share one queue, which is why the teardown frees it once and clears both
        // pointers.
        rt->reg_queue = rt->resp_queue;
        rt->get_response_thread = std::thread(get_response_main, rt);
        rt->inited = 1;
        register_created_runtime(rt);
        captured([] { set_chipaddr(rt, ADDRESSES, 4); });
        ASSERT_EQ(miner_monitor_init(), 0);
        dravenor_register_status_monitor();
    }

    // The monitor goes first, then the reader, then the queue, and the board last. Freeing the
    // queue before the join could leave the reader thread using freed memory. The pointer is null
    // if the setup ended before the chain was made.
    static void TearDownTestSuite()
    {
        miner_monitor_deinit();
        if (rt) {
            rt->inited = 0;
            rt->get_response_stop = 1;
            if (rt->get_response_thread.joinable())
                rt->get_response_thread.join();
            queue_free(rt->resp_queue);
            rt->resp_queue = rt->reg_queue = nullptr;
        }
        board.reset();
    }

    // Undoes the broken sensor and the missing tachometer signal of other tests. Temperatures, fan
    // duty and chip counts are not reset, so a test that depends on them sets them itself.
    void SetUp() override
    {
        ASSERT_NE(rt, nullptr) << "the emulated chain did not come up";
        board->control("sensor 0 * ok");
        board->control("fan * ok");
    }

    // Runs all six tasks once; what they printed.
    static std::string round()
    {
        // The tasks run on the calling thread whatever their periods are, so the results are ready
        // when this returns.
        return captured([] { exec_all_task(miner_monitor_timer()); });
    }

    static monitor_status status()
    {
        monitor_status st;
        read_status_from_monitor(&st, rt);
        return st;
    }

    // The register holds the duty in its upper half and 100 minus the duty in its lower half: a
    // duty of 57 reads as 57 and 43.
    static uint32_t pwm_register()
    {
        uint32_t v = 0;
        fpga_read(FPGA_REG_PWM, &v);
        return v;
    }
};

// The first round records 60 degrees as the known state, so that the next reading counts as a
// change.
TEST_F(MonitorRounds, ReadsBothSensorPositionsAndRegulatesOnAChange)
{
    board->control("temp 0 * 60 60");
    round();
    monitor_status st = status();
    ASSERT_EQ(st.temp_count, 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(st.temp_local[i], 60);
        EXPECT_FLOAT_EQ(st.temp_remote[i], 60);
    }
    // Board 74.5, die 75.5 (sixteenths of a degree come through exactly).
    board->control("temp 0 * 74.5 75.5");
    // Regulation starts from the duty in force, so it is set by hand just before the round to make
    // the result predictable.
    captured([] { pwm_set(PWM_ID_FAN, 50); });
    const std::string out = round();
    st = status();
    EXPECT_FLOAT_EQ(st.temp_local[2], 74.5);
    EXPECT_FLOAT_EQ(st.temp_remote[2], 75.5);
    // Average 75: 50 + (75 - 60) / 2.
    EXPECT_EQ(pwm_register(), 57u << 16 | 43u) << out;
    EXPECT_NE(out.find("chain 0 hashrate temperature event happen\n"), std::string::npos) << out;
    // The flag is already clear after the round, because handling the event acknowledges it.
    EXPECT_EQ(get_flag_from_monitor(rt)->temperature.event, 0u);
    // A steady temperature leaves the duty alone.
    round();
    // Another step from the same temperature would have moved the duty on from 57 to 64.
    EXPECT_EQ(pwm_register(), 57u << 16 | 43u);
}

TEST_F(MonitorRounds, ASilentSensorIsReportedAndItsZeroDoesNotSlowTheFans)
{
    board->control("temp 0 * 70 70");
    round();
    // Overwrites whatever duty the first round chose. From 60, a new step at 70 degrees would give
    // 65, and averaging in the missing chip as 0 would give 52.5 degrees and a lower duty; 60
    // shows that neither happened.
    captured([] { pwm_set(PWM_ID_FAN, 60); });
    board->control("sensor 0 3 broken");
    const std::string out = round();
    EXPECT_NE(out.find("can not read temperatire sensor\n"), std::string::npos) << out;
    EXPECT_EQ(get_flag_from_monitor(rt)->temperature.event, 0u) << "acknowledged";
    EXPECT_FLOAT_EQ(status().temp_local[3], 0);
    // Three chips still at 70 and one reading missing: no change, no new duty.
    EXPECT_EQ(pwm_register(), 60u << 16 | 40u) << out;
}

// At 255 degrees the step is 97, so 80 would become 177 and is held at 100, which leaves 0 in the
// lower half of the register.
TEST_F(MonitorRounds, GarbageFromTheSensorGivesFullFansNotACrash)
{
    board->control("temp 0 * 60 60");
    round();
    board->control("temp 0 * 255 255");
    captured([] { pwm_set(PWM_ID_FAN, 80); });
    round();
    EXPECT_EQ(pwm_register(), 100u << 16);
}

TEST_F(MonitorRounds, FansWithoutTachometerSignal)
{
    // A round with working fans comes first, to show that the message is absent when there is
    // nothing to report.
    std::string out = round();
    EXPECT_EQ(out.find("fan speed read fail"), std::string::npos) << out;
    EXPECT_EQ(status().fan_count, 2);
    board->control("fan * notach");
    out = round();
    EXPECT_NE(out.find("chain 0 hashrate fan event happen\nfan speed read fail\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(status().fan_count, 0);
}

// Chip 2 has no nonces either, which alone would give X as the second half shows, so the missing
// scan bit takes precedence and gives #.
TEST_F(MonitorRounds, AChipMissingFromTheScanIsDeadInTheText)
{
    rt->chip_bitmask[0] = 0b1011; // chip 2 did not answer the address scan
    for (int i = 0; i < 4; ++i)
        rt->chip_nonce_count[i] = i == 2 ? 0 : 80;
    const std::string out = round();
    monitor_status st = status();
    EXPECT_EQ(st.chip_text, "oo#o");
    EXPECT_EQ(st.good_chips, 3);
    EXPECT_EQ(st.freq, 100);
    EXPECT_NE(out.find("chain 0 hashrate chip status event happen\nsome chip died b\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("asic 2 nonce count 0\n"), std::string::npos) << out;

    // A chip that stops sending nonces: "X", raised again every round.
    rt->chip_bitmask[0] = 0b1111;
    for (int i = 0; i < 4; ++i)
        rt->chip_nonce_count[i] = i == 1 ? 0 : 80;
    round();
    EXPECT_EQ(status().chip_text, "oXoo");
    // Unlike the temperature event, this one is still set after the round. The exact comparison
    // also shows that the dead bit of the round before is gone.
    EXPECT_EQ(get_flag_from_monitor(rt)->chip_status.event, EVENT_CHIP_NO_NONCE);
}

TEST_F(MonitorRounds, StartsOnlyOnceEveryChainMinesAndStopsAtAnyPoint)
{
    task_timer *timer = miner_monitor_timer();
    // Not mining yet: the start thread waits, and a stop ends it.
    miner_monitor_start();
    // Gives the start thread time to go wrong: a timer that did not wait for mining would probably
    // be running by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(timer->running.load());
    miner_monitor_stop();

    rt->mining = 1;
    captured([&] {
        miner_monitor_start();
        // The deadline turns a start that never happens into a failed check instead of a hanging
        // test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!timer->running.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(timer->running.load());
        // The stop stays inside the capture, so that what the running monitor prints is collected
        // too.
        miner_monitor_stop();
    });
    // The chain is shared by the suite, so the flag is put back.
    rt->mining = 0;
    EXPECT_FALSE(timer->running.load());
}

} // namespace
