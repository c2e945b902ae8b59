// The chains' speed steps take turns in chain order, nobody goes on before
// every chain has switched, and the host side goes back only after every
// chain's reboot; a chain without a thread is skipped.
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "upgrade/upgrade.h"

namespace
{

TEST(SpeedGate, TurnsInChainOrderAndWaitsForEveryChain)
{
    constexpr int chains = 4;
    speed_gate_init(chains);
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<int> inside{0};
    bool overlap = false;
    auto note = [&](std::string e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
    };
    speed_gate_drop(2); // its thread never started
    std::vector<std::thread> threads;
    // Started in reverse order, so only the gate can put them in order.
    for (int i = chains - 1; i >= 0; --i) {
        if (i == 2)
            continue;
        threads.emplace_back([&, i] {
            speed_gate_enter(i);
            if (inside.fetch_add(1) != 0)
                overlap = true;
            note("speed " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            inside.fetch_sub(1);
            speed_gate_leave(i);
            speed_gate_wait_all_switched();
            note("write " + std::to_string(i));
            speed_gate_wait_all_rebooted();
            note("host " + std::to_string(i));
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[0], "speed 0");
    EXPECT_EQ(events[1], "speed 1");
    EXPECT_EQ(events[2], "speed 3");
    for (size_t i = 3; i < 6; ++i)
        EXPECT_EQ(events[i].rfind("write ", 0), 0u) << events[i];
    for (size_t i = 6; i < 9; ++i)
        EXPECT_EQ(events[i].rfind("host ", 0), 0u) << events[i];
}

} // namespace
