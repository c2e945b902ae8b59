// The monitoring API: one thread that serves one request per TCP
// connection on the API port, in plain text or JSON.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "api/api_reply.h"

// Why the accept loop ends: a stop was asked for, by quit or by restart.
extern std::atomic<bool> api_stop_requested;
extern std::atomic<bool> api_quit_requested;
extern std::atomic<bool> api_restart_requested;

// The host the listener binds.
extern std::string opt_api_host;

// Start-up step 27: the API thread, when the API port is not 0. 0, or 1
// (logged) when the thread cannot be created.
int startup_start_api();

// The thread body.
void api(int api_thr_id);

// Runs one request (the bytes read from a client; it ends at its first NUL)
// for a client of `group` and leaves the closed reply in `io`, without the
// NUL that ends it on the wire.
void api_handle_request(reply_buffer &io, std::string_view request, const std::string &client,
                        char group, int sock);

// Prepares the tables a request needs (the groups; the print buffers), as
// the thread does at its start; for callers that run requests without it.
bool api_prepare_tables();

// Asks a running API thread to end after the current connection and wakes
// its accept, then waits until it has ended (for in-process callers).
void api_request_stop();
