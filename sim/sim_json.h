// Owned Jansson values for the emulator's control replies and files.
#pragma once

#include <jansson.h>
#include <memory>

struct sim_json_release {
    void operator()(json_t *v) const { json_decref(v); }
};
using sim_json = std::unique_ptr<json_t, sim_json_release>;
