// The start-up steps that need only the core: reading the options, signal
// handling and the ways the process ends.
#include "core/startup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "common/general/json_ref.h"
#include "core/log.h"
#include "core/options.h"
#include "core/pool.h"
#include "core/settings.h"

int g_device_no = 0;
std::vector<backend_runtime *> gRuntime;
frontend_runtime *feRutime = nullptr;

namespace {

// Signals are taken by one thread with sigwait instead of an asynchronous
// handler: the reaction logs through the normal (locking, allocating)
// logger, which a handler that interrupts another thread cannot safely do.
// Until the daemon installs its reaction to a signal, that signal keeps its
// default action: SIGINT until the chains are up; SIGTERM and SIGHUP the
// same in the foreground, while a detached daemon takes them from its detach
// on.
std::atomic<bool> sigint_installed{false};
std::atomic<bool> term_hup_installed{false};
std::atomic<bool> signal_thread_started{false};

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

void default_action(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
}

void signal_thread()
{
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0)
            continue;
        bool installed = sig == SIGINT ? sigint_installed.load() : term_hup_installed.load();
        if (installed)
            on_signal(sig);
        else
            default_action(sig);
    }
}

// Blocks the handled signals in the calling thread (and every thread it
// creates later) and starts the thread that takes them.
void start_signal_thread()
{
    if (signal_thread_started.exchange(true))
        return;
    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(signal_thread).detach();
}

bool is_utf8(const std::string &text)
{
    // Jansson refuses to make a string of bytes that are not UTF-8.
    return json_ref(json_stringn(text.data(), text.size())) != nullptr;
}

void log_signal(const char *text)
{
    if (use_syslog)
        syslog(LOG_LOCAL0 | LOG_INFO, "%s", text);
    else if (log_enabled(LOG_LEVEL_INFO))
        emit_log_line(LOG_LEVEL_INFO, text);
}

} // namespace

namespace {
std::atomic<void (*)()> exit_step{nullptr};
} // namespace

void set_exit_step(void (*step)()) { exit_step = step; }

void proper_exit(int status)
{
    // Taken once: a second thread ending the process does not run it again.
    if (void (*step)() = exit_step.exchange(nullptr))
        step();
    fflush(nullptr);
    _exit(status);
}

void on_signal(int sig)
{
    switch (sig) {
    case SIGINT:
        log_signal("SIGINT received, exiting");
        proper_exit(0);
    case SIGTERM:
        log_signal("SIGTERM received, exiting");
        proper_exit(0);
    case SIGHUP:
        log_signal("SIGHUP received");
        break;
    default:
        break;
    }
}

void startup_read_options(int argc, char *argv[])
{
    long n = sysconf(_SC_NPROCESSORS_CONF);
    num_cpus = n > 0 ? static_cast<int>(n) : 1;

    // A write to a pool connection the peer has closed must fail with an
    // error, not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    scan_command_line(argc, argv);

    if (total_pools == 0) {
        char path[4096];
        get_defconfig_path(path, sizeof path, argv[0]);
        if (path[0]) {
            if (opt_debug)
                applog(LOG_LEVEL_DEBUG, "Using config %s", path);
            parse_arg('c', path);
            scan_command_line(argc, argv);
        }
        if (total_pools == 0) {
            applog(LOG_LEVEL_WARNING, "Need to specify at least one pool server.");
            applog(LOG_LEVEL_ERR, "Pool setup failed");
            usage_exit(1);
        }
    }
}

void startup_check_pools()
{
    bool rpc2 = opt_algo < ALGO_VBK; // beam and grin29 speak JSON-RPC 2.0
    if (rpc2) {
        opt_extranonce = false;
        if (!opt_quiet)
            applog(LOG_LEVEL_INFO, "Using JSON-RPC 2.0");
    }

    for (int i = 0; i < total_pools; i++) {
        pool *p = pools[i].get();
        if (!p->rpc_userpass) {
            if (!p->rpc_pass)
                p->rpc_pass = std::string();
            if (!p->rpc_user) {
                applog(LOG_LEVEL_ERR, "No login credentials supplied for pool %u %s", i,
                       p->rpc_url.c_str());
                usage_exit(1);
            }
            p->rpc_userpass = *p->rpc_user + ":" + *p->rpc_pass;
        }
        if (rpc2)
            p->rpc2 = true;
    }

    // Every line sent to a pool is JSON, and a credential that is not UTF-8
    // cannot be a JSON string: it would break the login line.
    for (int i = 0; i < total_pools; i++) {
        pool *p = pools[i].get();
        const struct {
            const std::optional<std::string> &text;
            const char *what;
        } credentials[] = {{p->rpc_user, "User name"}, {p->rpc_pass, "Password"}};
        for (const auto &c : credentials) {
            if (c.text && !is_utf8(*c.text)) {
                applog(LOG_LEVEL_ERR, "%s of pool %d %s is not valid UTF-8", c.what, i,
                       p->rpc_url.c_str());
                usage_exit(1);
            }
        }
    }

    int valid = 0;
    for (int i = 0; i < total_pools; i++) {
        pool *p = pools[i].get();
        if (p->rpc_url.empty())
            continue;
        if (!p->rpc_user || p->rpc_user->empty()) {
            applog(LOG_LEVEL_ERR, "Blank worker exists.");
            continue;
        }
        valid++;
    }
    if (valid == 0) {
        applog(LOG_LEVEL_ERR, "No valid pools, please configure them first!");
        usage_exit(1);
    }
}

void startup_detach()
{
    printf("release version\n");
    fflush(stdout);
    applog(LOG_LEVEL_DEBUG, "fpga mode\n");

    if (opt_background) {
        pid_t pid = fork();
        if (pid < 0)
            proper_exit(1);
        if (pid > 0)
            proper_exit(0);
        if (setsid() < 0)
            applog(LOG_LEVEL_ERR, "setsid() failed (errno = %d)", errno);
        if (chdir("/") < 0)
            applog(LOG_LEVEL_ERR, "chdir() failed (errno = %d)", errno);
        term_hup_installed = true;
    }
    start_signal_thread();
}

void startup_install_sigint()
{
    start_signal_thread();
    sigint_installed = true;
    // A service manager stops the daemon with SIGTERM whether or not it
    // detached itself; that is an ordinary end (status 0) in both modes.
    term_hup_installed = true;
}

void startup_bind_cpus()
{
    if (opt_affinity == -1)
        return;
    if (!opt_quiet)
        applog(LOG_LEVEL_DEBUG, "Binding process to cpu mask %lld",
               static_cast<long long>(opt_affinity));
    // Only the low 32 bits count, and the set handed to the kernel is 4 bytes.
    uint32_t set = 0;
    for (int i = 0; i < num_cpus && i < 32; i++)
        if (opt_affinity & (1LL << i))
            set |= 1u << i;
    sched_setaffinity(0, sizeof set, reinterpret_cast<cpu_set_t *>(&set));
}

void startup_open_syslog()
{
    if (use_syslog)
        openlog("talvern", LOG_PID, LOG_USER);
}
