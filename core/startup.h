// The daemon's start-up steps that stand on the core alone, its signal
// handling and the ways the process ends.
#pragma once

#include <vector>

struct backend_runtime;
struct frontend_runtime;

// The chains: their count, one backend runtime each, and the selected
// frontend runtime.
extern int g_device_no;
extern std::vector<backend_runtime *> gRuntime;
extern frontend_runtime *feRutime;

// Ends the process with `status`. Output is flushed first; static objects
// are not torn down, because other threads may still be using them (a
// joinable thread record torn down would end the process through
// std::terminate, a freed pool record would be read by its stratum thread).
// Every way the daemon ends goes through here, usage_exit included.
[[noreturn]] void proper_exit(int status);
// A step proper_exit runs first (the metrics server's stop, so that its
// clients see their connections closed rather than cut); null for none.
void set_exit_step(void (*step)());

// The reaction to SIGINT, SIGTERM (exit 0) and SIGHUP (logged, carries on).
void on_signal(int sig);

// Steps 1 to 3: CPU count, command line, default configuration file.
void startup_read_options(int argc, char *argv[]);
// Steps 4 to 6: protocol switches, credentials, valid-pool count.
void startup_check_pools();
// Steps 7 and 8: the release line and, with --background, the detach.
void startup_detach();
// Step 19: from here on SIGINT and SIGTERM end the process through
// on_signal (status 0) and SIGHUP is logged, in the foreground as in the
// background. Before it, SIGINT keeps its default action, and so do SIGTERM
// and SIGHUP unless the process detached.
void startup_install_sigint();
// Step 20: CPU affinity.
void startup_bind_cpus();
// Step 21: the system log, when syslog output is on.
void startup_open_syslog();
