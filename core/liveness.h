// Heartbeats of the mining path: the work generator and every chain's
// receive loop stamp the time on each round, and the service watchdog keeps
// the daemon alive only while every stamp is recent.
#pragma once

#include <chrono>
#include <string>

// Sizes the chain stamps; called once, before any chain thread starts.
void liveness_init(int chains);
void liveness_stamp_generator();
// A chain outside the sized range is ignored (the upgrade tool runs the
// same receive loops without a watchdog).
void liveness_stamp_chain(int chain);

// Whether the work generator and every chain stamped within max_age; when
// not, *stale names the parts that did not and how long ago they last ran.
bool liveness_recent(std::chrono::steady_clock::duration max_age, std::string *stale);
