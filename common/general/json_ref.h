// An owned Jansson value: the reference is dropped when the holder goes.
#pragma once

#include <jansson.h>
#include <memory>

struct json_release {
    void operator()(json_t *value) const { json_decref(value); }
};
using json_ref = std::unique_ptr<json_t, json_release>;
