// One running emulator: the board, its files, its search threads and the
// two sockets.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "sim/board.h"
#include "sim/bus_server.h"
#include "sim/control.h"
#include "sim/hw.h"
#include "sim/platform_files.h"
#include "sim/sim.h"
#include "sim/unix_server.h"

// Builds a running emulator in fixed steps and takes it apart again. sim_start resolves the
// directory, creates the board from the options, prepares the files, runs the fault commands, and
// then starts the search threads and the two socket servers. A failing step returns nullptr, and
// sim_instance_stop cleans up what exists by then. The servers and the search work on the one
// board owned here, so it has to outlive them.
struct sim_instance {
    sim_options opt; // dir made absolute
    std::unique_ptr<sim_board> board;
    unix_server_handle bus;
    unix_server_handle control;
};

namespace
{

// Writes *out only on success. mkdir makes just the last path component, so the parent must exist,
// and realpath needs the directory to be there, hence the order.
bool absolute_dir(const std::string &dir, std::string *out, std::string *error)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + strerror(errno);
        return false;
    }
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved)) {
        *error = "cannot resolve " + dir + ": " + strerror(errno);
        return false;
    }
    *out = resolved;
    return true;
}

} // namespace

void sim_instance_stop::operator()(sim_instance *instance) const
{
    std::unique_ptr<sim_instance> owned(instance);
    // Both servers were given a raw pointer to the board, so they go before it does.
    owned->control.reset();
    owned->bus.reset();
    // There is no board when absolute_dir failed. After a failure between board_create and
    // search_start, search_stop gets a board whose search never started.
    if (owned->board)
        search_stop(*owned->board);
}

sim_handle sim_start(const sim_options &options, std::string *error)
{
    sim_handle instance(std::make_unique<sim_instance>().release());
    instance->opt = options;
    if (!absolute_dir(options.dir, &instance->opt.dir, error))
        return nullptr;
    instance->board = board_create(instance->opt);
    if (!options.events_file.empty() &&
        !events_open(instance->board->events, options.events_file, error))
        return nullptr;
    if (!sim_write_platform_files(instance->opt, error) || !lcd_create(*instance->board->hw, error))
        return nullptr;
    // The fault commands run before the threads and sockets start, so the first client already
    // finds the faults in place.
    if (!options.faults_file.empty() &&
        !sim_control_run_file(*instance->board, options.faults_file, error))
        return nullptr;
    search_start(*instance->board);
    instance->bus =
        unix_server_start(sim_bus_path(*instance), sim_bus_serve, instance->board.get(), error);
    if (!instance->bus)
        return nullptr;
    instance->control = unix_server_start(sim_control_path(*instance), sim_control_serve,
                                          instance->board.get(), error);
    if (!instance->control)
        return nullptr;
    return instance;
}

std::string sim_export_lines(const sim_instance &instance)
{
    return sim_environment_lines(instance.opt.dir);
}

std::string sim_bus_path(const sim_instance &instance)
{
    return instance.opt.dir + "/fpga.sock";
}

std::string sim_control_path(const sim_instance &instance)
{
    return instance.opt.dir + "/control.sock";
}

std::string sim_control(sim_instance &instance, const std::string &line)
{
    return sim_control_exec(*instance.board, line);
}
