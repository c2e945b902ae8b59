// The metrics endpoint: an opt-in, read-only HTTP server on its own thread
// that answers GET and HEAD /metrics with the daemon's figures in the
// Prometheus text format. The HTTP side is libmicrohttpd's; see
// metrics_server.cpp.
#pragma once

// Starts the server when a metrics port is set (the API's start-up step
// starts it too). 0, also when the endpoint is off or cannot listen (logged:
// the daemon mines without it); 1 never, kept for the start-up step's form.
int startup_start_metrics();

// Stops a running server: closes its connections and joins its thread.
// Safe to call when none runs, and more than once.
void metrics_stop();

// The port the server listens on (the one chosen when 0 was asked of the
// operating system in tests), or 0 when none runs.
int metrics_listening_port();

// Starts a server on host:port; port 0 asks for a free one (tests). An
// empty host is 127.0.0.1, or every IPv4 address when an allow list is
// given. False when it cannot start (logged).
bool metrics_start(const char *host, int port, const char *allow);
