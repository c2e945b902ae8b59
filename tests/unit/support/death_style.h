// The death-test style for tests that want the child to be a fresh run of
// the test program ("threadsafe"). A cross build's tests run under a
// user-mode emulator (TALVERN_RUNNER set), where a program cannot execute
// another program of its own architecture; there the child is a plain fork.
#pragma once

#include <cstdlib>

inline const char *reexec_death_test_style()
{
    const char *runner = std::getenv("TALVERN_RUNNER");
    return runner && *runner ? "fast" : "threadsafe";
}
