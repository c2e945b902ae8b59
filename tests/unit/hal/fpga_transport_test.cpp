// fpga_init and the two transports: a plain file mapped in place of the
// device file, and the register bus of talvern-sim.
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <thread>
#include <vector>

#include "hal/fpga.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"
#include "hal_test_util.h"
#include "sim_child.h"

namespace
{

using testing::HasSubstr;

class FpgaTransportTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        char templ[] = "/tmp/talvern-fpga-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        platform_is_q3 = 0;
    }
    void TearDown() override
    {
        stop_fpga();
        fpga_uninit();
        unsetenv("TALVERN_FPGA_DEVICE");
        platform_is_q3 = 0;
        std::filesystem::remove_all(dir);
    }

    std::string make_file(size_t bytes)
    {
        std::string path = (dir / "window").string();
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\0');
        return path;
    }

    // Plays the FPGA behind a mapped file: clears the reset bit whenever it
    // is set. The words the test checks are read through its own mapping.
    void start_fpga(const std::string &path)
    {
        int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        void *p = mmap(nullptr, FPGA_WINDOW_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(p, MAP_FAILED);
        window = static_cast<volatile uint32_t *>(p);
        fpga = std::thread([this] {
            while (!stopping.load()) {
                uint32_t v = reset_word().load();
                if (v & FPGA_RESET_BUSY)
                    reset_word().compare_exchange_strong(v, v & ~FPGA_RESET_BUSY);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    // Word 32, which the test and its FPGA thread both touch.
    std::atomic_ref<uint32_t> reset_word()
    {
        return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(window[32]));
    }
    void stop_fpga()
    {
        stopping = true;
        if (fpga.joinable())
            fpga.join();
        if (window)
            munmap(const_cast<uint32_t *>(window), FPGA_WINDOW_BYTES);
        window = nullptr;
    }

    std::filesystem::path dir;
    volatile uint32_t *window = nullptr;
    std::thread fpga;
    std::atomic<bool> stopping{false};
};

TEST_F(FpgaTransportTest, DevicePathFromTheEnvironment)
{
    unsetenv("TALVERN_FPGA_DEVICE");
    EXPECT_EQ(fpga_device_path(), "/dev/axi_fpga_dev");
    setenv("TALVERN_FPGA_DEVICE", "", 1);
    EXPECT_EQ(fpga_device_path(), "/dev/axi_fpga_dev");
    setenv("TALVERN_FPGA_DEVICE", "/tmp/x.sock", 1);
    EXPECT_EQ(fpga_device_path(), "/tmp/x.sock");
}

TEST_F(FpgaTransportTest, MappedFileStandsInForTheDevice)
{
    std::string path = make_file(FPGA_WINDOW_BYTES);
    start_fpga(path);
    setenv("TALVERN_FPGA_DEVICE", path.c_str(), 1);
    std::string out = captured([] { ASSERT_EQ(fpga_init(), 0); });
    EXPECT_TRUE(has_hal_line(out, "fpga_init", "fpga_init success. axi_fpga_addr = 0x")) << out;
    EXPECT_THAT(out, HasSubstr("fpga reset success\n"));
    EXPECT_EQ(reset_word().load(), 0x00008000u);

    EXPECT_EQ(fpga_write(FPGA_REG_PLUG, 0x12345678), 0);
    EXPECT_EQ(window[2], 0x12345678u);
    window[3] = 0xCAFEF00D;
    uint32_t v = 0;
    EXPECT_EQ(fpga_read(3, &v), 0);
    EXPECT_EQ(v, 0xCAFEF00Du);

    // Logical 16 is word 32 on Q3 and word 16 on Q5.
    platform_is_q3 = 1;
    fpga_write(16, 7);
    EXPECT_EQ(reset_word().load(), 7u);
    platform_is_q3 = 0;
    fpga_write(16, 9);
    EXPECT_EQ(window[16], 9u);

    // A burst of writes to one word: each in turn, the last one stays.
    const uint32_t values[3] = {1, 2, 0xABCD0123};
    EXPECT_EQ(fpga_write_repeat(3, values, 3), 0);
    EXPECT_EQ(window[3], 0xABCD0123u);

    // A send packs the bytes into the data word and starts with the length.
    window[96] = 0xFF000000; // link 0: empty transmit FIFO
    const uint8_t bytes[7] = {0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03};
    EXPECT_EQ(uart_send(0, bytes, 7), 7);
    EXPECT_EQ(window[101], 0x00000300u); // the last data word
    EXPECT_EQ(window[100], 0x80000007u);

    // A receive asks for its length and unpacks the words top byte first.
    window[124] = 6u << 16;
    window[133] = 0x11223344;
    uint8_t buffer[8] = {};
    EXPECT_EQ(uart_receive(0, buffer, sizeof buffer, 0), 6);
    EXPECT_EQ(window[132], 0x80000006u);
    const uint8_t expected[8] = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0, 0};
    EXPECT_EQ(memcmp(buffer, expected, 8), 0);

    out = captured([] { fpga_uninit(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(fpga_read(3, &v), -1); // the window is gone
}

TEST_F(FpgaTransportTest, OpenAndMapFailures)
{
    struct failure {
        std::string path;
        int result;
        std::string message;
    } failures[] = {
        {(dir / "missing").string(), -1, (dir / "missing").string() + " open failed. fd = -1\n"},
        {make_file(100), -2, [] {
             // The failed address is printed with %p: as wide as a pointer.
             char text[96];
             snprintf(text, sizeof text, "mmap axi_fpga_addr failed. axi_fpga_addr = %p\n",
                      MAP_FAILED);
             return std::string(text);
         }()},
    };
    for (const failure &f : failures) {
        setenv("TALVERN_FPGA_DEVICE", f.path.c_str(), 1);
        int rc = 0;
        std::string out = captured([&] { rc = fpga_init(); });
        EXPECT_EQ(rc, f.result) << f.path;
        EXPECT_THAT(out, HasSubstr(f.message));
        EXPECT_THAT(out, testing::StartsWith("fpga_init:"));
    }
}

TEST_F(FpgaTransportTest, SocketNobodyServesIsAnOpenFailure)
{
    // A socket file left behind by an emulator that is gone.
    std::string path = (dir / "fpga.sock").string();
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    setenv("TALVERN_FPGA_DEVICE", path.c_str(), 1);
    std::string out = captured([] { EXPECT_EQ(fpga_init(), -1); });
    EXPECT_THAT(out, HasSubstr(path + " open failed. fd = -1\n"));
}

TEST_F(FpgaTransportTest, AccessesBeforeInitOrOutsideTheMapFail)
{
    uint32_t v = 123;
    EXPECT_EQ(fpga_read(0, &v), -1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(fpga_write(0, 1), -1);
    std::string path = make_file(FPGA_WINDOW_BYTES);
    start_fpga(path);
    setenv("TALVERN_FPGA_DEVICE", path.c_str(), 1);
    captured([] { ASSERT_EQ(fpga_init(), 0); });
    EXPECT_EQ(fpga_read(165, &v), -1);
    EXPECT_EQ(fpga_write(165, 1), -1);
    EXPECT_EQ(fpga_read(164, &v), 0);
}

class FpgaBusTest : public FpgaTransportTest
{
  protected:
    void start_sim(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--timing", "off"});
        ASSERT_TRUE(sim.start(args)) << sim.output;
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        captured([] { ASSERT_EQ(fpga_init(), 0); });
    }
    sim_child sim;
};

TEST_F(FpgaBusTest, ReadsAndWritesReachTheEmulator)
{
    start_sim({"--slots", "0,3"});
    uint32_t v = 0;
    EXPECT_EQ(fpga_read(FPGA_REG_PLUG, &v), 0);
    EXPECT_EQ(v, 0x9u);
    EXPECT_EQ(fpga_write(3, 0xDEADBEEF), 0);
    EXPECT_EQ(fpga_read(3, &v), 0);
    EXPECT_EQ(v, 0xDEADBEEFu);

    // A burst of reads: each answered, in order, after the write before it.
    EXPECT_EQ(fpga_write(3, 0x0BADF00D), 0);
    std::vector<uint32_t> burst(300, 1);
    EXPECT_EQ(fpga_read_repeat(3, burst.data(), burst.size()), 0);
    EXPECT_EQ(std::count(burst.begin(), burst.end(), 0x0BADF00Du), 300);
    EXPECT_EQ(fpga_read_repeat(165, burst.data(), 2), -1);
    EXPECT_EQ(burst[0], 0u);
}

// A burst of writes is the same requests as the writes one by one: the
// emulator's trace of both is the same list of accesses, and the frames
// uart_send writes with it arrive whole.
TEST_F(FpgaBusTest, ABurstOfWritesIsTheWritesInTurn)
{
    start_sim({"--slots", "0"});
    const std::vector<uint32_t> values = {0x55AA2004, 0x01020304, 0, 0xFFFFFFFF, 0x80000001};
    auto traced = [&](const std::function<void()> &writes) {
        EXPECT_TRUE(parse_json(sim.control("trace on")));
        writes();
        uint32_t fence = 0; // the read orders the unanswered writes before the query
        fpga_read(FPGA_REG_CONFIG, &fence);
        json_ref bus = parse_json(sim.control("bus"));
        char *text = json_dumps(json_object_get(bus.get(), "accesses"), JSON_COMPACT);
        std::string list = text ? text : "";
        free(text);
        return list;
    };
    const std::string burst =
        traced([&] { EXPECT_EQ(fpga_write_repeat(3, values.data(), values.size()), 0); });
    const std::string singly = traced([&] {
        for (uint32_t v : values)
            EXPECT_EQ(fpga_write(3, v), 0);
    });
    EXPECT_EQ(burst, singly);
    EXPECT_THAT(burst, HasSubstr(R"({"op":"W","word":3,"value":2147483649})"));
    EXPECT_EQ(fpga_write_repeat(165, values.data(), 2), -1);

    // Whole frames through uart_send: the chain counts them, none damaged.
    const uint8_t packet[11] = {0x55, 0xAA, 0x51, 0x09, 0x00, 0x14, 0x00, 0x00, 0x00, 0x1B, 0x04};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(uart_send(0, packet, sizeof packet), static_cast<int>(sizeof packet));
    uint32_t fence = 0;
    fpga_read(FPGA_REG_CONFIG, &fence);
    json_ref counters = parse_json(sim.control("counters 0"));
    json_t *link = json_array_get(json_object_get(counters.get(), "links"), 0);
    EXPECT_EQ(json_integer_value(json_object_get(link, "commands")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(link, "bad_crc")), 0);
}

TEST_F(FpgaBusTest, AGoneEmulatorFailsEveryAccess)
{
    start_sim();
    sim.stop();
    uint32_t v = 7;
    std::string out = captured([&] {
        EXPECT_EQ(fpga_read(3, &v), -1);
        EXPECT_EQ(fpga_read(3, &v), -1);
        EXPECT_EQ(fpga_write(3, 1), -1);
        uint32_t burst[2] = {7, 7};
        EXPECT_EQ(fpga_read_repeat(3, burst, 2), -1);
        EXPECT_EQ(burst[1], 0u);
        EXPECT_EQ(fpga_write_repeat(3, burst, 2), -1);
    });
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(occurrences(out, "register bus"), 1u) << out;
}

std::atomic<int> losses_seen{0};

TEST_F(FpgaBusTest, ALostBusIsHandedToTheHandlerOnce)
{
    start_sim();
    losses_seen = 0;
    fpga_set_lost_handler([] {
        // Called without the bus lock: the bus may still be asked (and fails).
        uint32_t v = 0;
        EXPECT_EQ(fpga_read(3, &v), -1);
        ++losses_seen;
    });
    uint32_t v = 0;
    EXPECT_EQ(fpga_read(3, &v), 0);
    EXPECT_EQ(losses_seen.load(), 0) << "a working bus is not lost";
    sim.stop();
    captured([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                uint32_t value = 0;
                for (int i = 0; i < 20; ++i) {
                    fpga_read(3, &value);
                    fpga_write(3, 1);
                }
            });
        for (std::thread &t : threads)
            t.join();
    });
    fpga_set_lost_handler(nullptr);
    EXPECT_EQ(losses_seen.load(), 1);
}

// Senders on two links and a reader draining them at once over the one bus
// connection: every frame arrives whole.
TEST_F(FpgaBusTest, SeveralThreadsShareTheBus)
{
    start_sim();
    constexpr int FRAMES = 150;
    // Write chip register 0x14 = 27 on all chips: 11 bytes, no reply.
    const uint8_t frame[11] = {0x55, 0xAA, 0x51, 0x09, 0x00, 0x14, 0x00, 0x00, 0x00, 0x1B, 0x04};
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, link = t % 2] {
            for (int i = 0; i < FRAMES; ++i)
                while (uart_send(link, frame, sizeof frame) != sizeof frame)
                    std::this_thread::yield();
            sent += FRAMES;
        });
    }
    std::thread reader([&] {
        uint8_t buffer[64];
        while (!done.load())
            for (int link = 0; link < 2; ++link)
                uart_receive(link, buffer, sizeof buffer, 0);
    });
    for (std::thread &t : threads)
        t.join();
    done = true;
    reader.join();
    uint32_t fence = 0; // a read orders the last unanswered writes before the query
    fpga_read(FPGA_REG_CONFIG, &fence);
    json_ref counters = parse_json(sim.control("counters"));
    size_t i;
    json_t *link;
    int commands = 0, bad = 0;
    json_array_foreach(json_object_get(counters.get(), "links"), i, link)
    {
        commands += static_cast<int>(json_integer_value(json_object_get(link, "commands")));
        bad += static_cast<int>(json_integer_value(json_object_get(link, "bad_crc")));
        bad += static_cast<int>(json_integer_value(json_object_get(link, "junk_bytes")));
    }
    EXPECT_EQ(sent.load(), 4 * FRAMES);
    EXPECT_EQ(commands + bad, 4 * FRAMES);
    EXPECT_EQ(bad, 0);
}

} // namespace
