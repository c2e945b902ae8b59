// The text exposition of the metrics endpoint: one HELP and one TYPE line
// per family, then its samples, label values escaped.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "api/metrics_snapshot.h"

struct metrics_family {
    const char *name;
    const char *type; // "gauge" or "counter"
    const char *help;
    void (*samples)(const metrics_snapshot &s, const char *name, std::string &out);
};

// Every family the endpoint reports, in the order of the text.
std::span<const metrics_family> metrics_families();

// A label value as the exposition carries it: backslash, double quote and
// new line escaped; bytes that are not valid UTF-8 replaced by U+FFFD.
std::string metrics_escape_label(std::string_view value);

// Appends the whole exposition of the snapshot to out.
void metrics_format(const metrics_snapshot &s, std::string &out);
