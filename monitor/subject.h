// An observable subject: a fixed table of callbacks that are all called, in
// the order they were added, with the backend runtime something happened on.
// Filled before the monitor's timer starts and only read afterwards, so it
// needs no lock.
#pragma once

#include <array>
#include <memory>

struct backend_runtime;

inline constexpr int SUBJECT_MAX_OBSERVERS = 256;

using observer_fn = void (*)(backend_runtime *rt);

struct observable_subject {
    std::array<observer_fn, SUBJECT_MAX_OBSERVERS> observers{};
    int count = 0;
};

std::unique_ptr<observable_subject> new_observable_subject();
void destroy_observable_subject(std::unique_ptr<observable_subject> subject);
// Appends fn and returns the subject. A full table (or a null fn) keeps the
// table as it is: the caller added more than the monitor ever needs.
observable_subject *subject_observe(observable_subject *subject, observer_fn fn);
// Calls every observer synchronously on the calling thread.
void subject_notify_all(const observable_subject *subject, backend_runtime *rt);
