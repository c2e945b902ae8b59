// talvern: the mining daemon. main() runs the start-up steps in their fixed
// order; each step runs only when the ones before it succeeded.

#include <cstdio>

#include "core/log.h"
#include "core/startup.h"

int main(int argc, char *argv[])
{
    startup_read_options(argc, argv); // steps 1-3
    startup_check_pools();            // steps 4-6
    startup_detach();                 // steps 7-8

    // Steps 9 on bring up the hash-board chains, which this build cannot do yet.
    applog(LOG_LEVEL_ERR, "No hash-board support in this build: stopping after the pool check");
    return 1;
}
