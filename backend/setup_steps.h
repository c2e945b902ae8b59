// The logged set-up and reset steps, written once; each algorithm's file
// supplies its constants in a chip_setup_plan.
#pragma once

#include <cstdint>
#include <span>

struct backend_runtime;

struct chip_setup_plan {
    const char *operation;              // printed when set-up starts, e.g. "setup_all_chip_vbk"
    const char *algo;                   // in step names, e.g. "VBK"
    std::span<const uint8_t> addresses; // given to the chips in chain order
    bool sets_addr_interval;            // false: addr_interval stays as it is
    int32_t addr_interval;
    int expected_chips; // replies the address scan waits for
    uint32_t ticket_mask;
    bool logs_set_freq;
    int core_enable_writes;  // write k (from 0) switches on cores 0..k
    int cores_named;         // core count in the open_cores line
    int core_disable_writes; // 0: the algorithm has no core disable step
    int32_t freq;            // MHz
};

int run_chip_setup(backend_runtime *rt, const chip_setup_plan &plan);
int run_chip_softreset(backend_runtime *rt, const chip_setup_plan &plan);
// Writes the misc register for the link speed; 4 when not inited.
int run_set_misc(backend_runtime *rt, const char *algo, int64_t baud);
