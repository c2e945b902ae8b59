// talvern-sim: prints the environment for its clients and "ready", then
// serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "sim/sim.h"
#include "sim/sim_log.h"

int main(int argc, char **argv)
{
    sim_options options;
    std::string error;
    int rc = sim_parse_options(argc, argv, &options, &error);
    if (rc > 0)
        return 0;
    if (rc < 0) {
        fprintf(stderr, "talvern-sim: %s\nTry `talvern-sim --help' for more information.\n",
                error.c_str());
        return 1;
    }

    if (options.lag_scale != 1.0)
        sim_log("--lag-scale %g: thermal and fan lags are %g times their length", options.lag_scale,
                options.lag_scale);

    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    sim_handle sim = sim_start(options, &error);
    if (!sim) {
        fprintf(stderr, "talvern-sim: %s\n", error.c_str());
        return 1;
    }
    fputs(sim_export_lines(*sim).c_str(), stdout);
    fputs("ready\n", stdout);
    fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    sim.reset();
    return 0;
}
