// Telling the service manager how the daemon is: a status line while the
// chains come up and the first pool logs in, READY=1 once both are done, and
// from then on a current status line and watchdog keep-alives while the
// mining path makes progress. Without a notification socket (the daemon
// not started by a service manager) every call does nothing.
#pragma once

// Reads the manager's settings and says the chains are being brought up.
// Called after the daemon has detached (a forked child keeps no threads).
void service_notify_starting();
// The chains are up and the pool threads look for a first login.
void service_notify_waiting_for_pool();
// Chains mining and a pool logged in: READY=1, and a thread keeps the status
// line current and sends the keep-alives.
void service_notify_ready();
