// Puts the daemon's process-wide settings and pool table back to their
// start-up values, so each test starts from a freshly started process.
#pragma once

#include <getopt.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/options.h"
#include "core/pool.h"
#include "core/settings.h"

inline void reset_core_state()
{
    pools.clear();
    total_pools = 0;
    pool_slots = {};
    forget_loaded_config_files();
    settings_reset_defaults();
    // The logger's settings, and what these tests run with instead of
    // the defaults: plain lines and four CPUs whatever the machine.
    opt_log_level = LOG_LEVEL_NOTICE;
    use_syslog = false;
    use_colors = false;
    num_cpus = 4;
    optind = 0; // a fresh getopt scan
}

// An argv whose strings live in writable storage, as a process's do, so
// that the option code can hide passwords in place.
struct fake_argv {
    std::vector<std::string> storage;
    std::vector<char *> ptrs;

    explicit fake_argv(std::vector<std::string> args) : storage(std::move(args))
    {
        storage.insert(storage.begin(), "talvern");
        for (auto &s : storage)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(storage.size()); }
    char **argv() { return ptrs.data(); }
    // What the process list shows for argument i: the bytes up to the end
    // of the original text, zero bytes included.
    const std::string &raw(size_t i) const { return storage[i + 1]; }
};

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_core_state(); }
    void TearDown() override { reset_core_state(); }
};
