// The register bus to talvern-sim (timing off): one register read, one
// write, a whole grin29 work packet through uart_send and a 183-byte
// uart_receive. Goals: under 10 us per register access, a 253-byte packet
// written in under 0.5 ms (it needs 0.81 ms on the wire at 3125000 baud).
// The reference case is the floor under a read: the same 5-byte request
// and 4-byte answer between two processes over a bare socket pair.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hal/fpga.h"
#include "hal/platform_flags.h"
#include "hal/uart.h"
#include "tests/unit/hal/sim_child.h"

namespace
{

// One emulator for all the cases, with its register bus opened by the HAL.
struct bus_fixture {
    sim_child sim;
    bool ok = false;

    bus_fixture()
    {
        if (!sim.start({"--timing", "off", "--slots", "0"})) {
            fprintf(stderr, "talvern-sim did not start: %s\n", sim.output.c_str());
            return;
        }
        setenv("TALVERN_FPGA_DEVICE", sim.bus_path().c_str(), 1);
        platform_is_q3 = 0;
        fflush(stdout);
        ok = fpga_init() == 0;
    }
    ~bus_fixture() { fpga_uninit(); }
};

bus_fixture &bus()
{
    static bus_fixture fixture;
    return fixture;
}

// A read of a plain register, answered by the emulator.
void BM_RegisterRead(benchmark::State &state)
{
    if (!bus().ok)
        return state.SkipWithError("no emulator");
    uint32_t v = 0;
    for (auto _ : state) {
        fpga_read(3, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RegisterRead);

// A write: one request, not answered; the read at the end waits for the
// emulator to have run them all.
void BM_RegisterWrite(benchmark::State &state)
{
    if (!bus().ok)
        return state.SkipWithError("no emulator");
    uint32_t i = 0;
    for (auto _ : state)
        fpga_write(3, ++i);
    uint32_t v = 0;
    fpga_read(3, &v);
    if (v != i)
        state.SkipWithError("emulator lost writes");
}
BENCHMARK(BM_RegisterWrite);

// A 253-byte work packet: free space, busy bit, 64 data words, control.
void BM_UartSend253(benchmark::State &state)
{
    if (!bus().ok)
        return state.SkipWithError("no emulator");
    std::vector<uint8_t> packet(253, 0);
    packet[0] = 0x55;
    packet[1] = 0xAA;
    packet[2] = 0x20;
    packet[3] = 0xF6;
    for (auto _ : state)
        if (uart_send(0, packet.data(), static_cast<uint32_t>(packet.size())) != 253)
            return state.SkipWithError("send failed");
}
BENCHMARK(BM_UartSend253)->Unit(benchmark::kMicrosecond);

// A 183-byte receive: count, control, 46 data words. The FIFO is refilled
// outside the timed part by broadcast register reads (40 bytes each).
void BM_UartReceive183(benchmark::State &state)
{
    if (!bus().ok)
        return state.SkipWithError("no emulator");
    const uint8_t read_all[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
    uint8_t buffer[183];
    uart_flush_rx(0);
    for (auto _ : state) {
        state.PauseTiming();
        while (uart_get_readable_byte_num(0) < 183)
            uart_send(0, read_all, sizeof read_all);
        state.ResumeTiming();
        if (uart_receive(0, buffer, sizeof buffer, 0) != 183)
            return state.SkipWithError("short receive");
    }
}
BENCHMARK(BM_UartReceive183)->Unit(benchmark::kMicrosecond);

void BM_SocketRoundTripReference(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return state.SkipWithError("socketpair");
    pid_t pid = fork();
    if (pid == 0) { // an echo that answers 4 bytes to every 5
        close(sv[0]);
        uint8_t b[5];
        while (recv(sv[1], b, 5, MSG_WAITALL) == 5)
            if (send(sv[1], b, 4, MSG_NOSIGNAL) != 4)
                break;
        _exit(0);
    }
    close(sv[1]);
    for (auto _ : state) {
        uint8_t b[5] = {'R', 3, 0, 0, 0};
        if (send(sv[0], b, 5, MSG_NOSIGNAL) != 5 || recv(sv[0], b, 4, MSG_WAITALL) != 4)
            return state.SkipWithError("echo failed");
    }
    close(sv[0]);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_SocketRoundTripReference);

} // namespace
