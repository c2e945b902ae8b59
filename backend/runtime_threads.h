// The worker threads of a backend runtime and the send of one work packet.
// Internal to the backend: the runtime operations and the register
// commands start them.
#pragma once

struct backend_runtime;

// Each runs until its stop request in the runtime is set, then clears it.
void get_response_main(backend_runtime *rt);
void scanhash_main(backend_runtime *rt);
void send_work_main(backend_runtime *rt);

// Packs one work record and writes it to the chain under send_lock; counts
// it in works_sent or logs the failure.
void send_one_work(backend_runtime *rt, const void *work);
