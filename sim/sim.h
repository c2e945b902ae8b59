// talvern-sim: an emulated control board with hash boards, served on the
// FPGA register bus, with a control socket for tests and operators.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sim_options {
    std::string dir; // where the sockets, hal_conf.json and gpio/ go
    bool q3 = false; // board family: plug register layout and FPGA map
    std::vector<int> slots{0,
                           1}; // plugged hash boards; each one's chain is on the link of its slot
    int chips = 4;             // chips per chain
    uint32_t chip_baud = 3125000; // chip-side link speed at power-up and after a reset
    bool timing = true;           // bytes at the link rate; off: as fast as possible
    double lag_scale = 1.0;       // factor on the thermal and fan lags, in (0, 1]
    std::string faults_file;      // control commands run before serving
    std::string events_file;      // frame timeline (JSON lines), when given
    uint64_t seed = 1;
};

// 0: options in *out; 1: --help was asked for (usage printed, exit 0);
// -1: *error says what is wrong.
int sim_parse_options(int argc, char **argv, sim_options *out, std::string *error);
const char *sim_usage();

struct sim_instance;
struct sim_instance_stop {
    void operator()(sim_instance *instance) const;
};
using sim_handle = std::unique_ptr<sim_instance, sim_instance_stop>;

// Builds the board, writes hal_conf.json and the GPIO tree, runs the faults
// file and starts serving the register bus and the control socket. Null and
// *error on failure. Dropping the handle stops everything and removes the
// sockets.
sim_handle sim_start(const sim_options &options, std::string *error);
// The environment a client needs, as "export NAME=value" lines.
std::string sim_export_lines(const sim_instance &instance);
std::string sim_bus_path(const sim_instance &instance);
std::string sim_control_path(const sim_instance &instance);
// Runs one control command (text or JSON) and returns its one-line reply
// (without the line feed).
std::string sim_control(sim_instance &instance, const std::string &line);
