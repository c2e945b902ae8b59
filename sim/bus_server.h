// The FPGA register bus on a Unix stream socket: 'R' and a little-endian
// word number, answered by the 32-bit value; 'W', word number and value, not
// answered. A word number past the window or an unknown request byte is a
// protocol error that closes the connection.
#pragma once

struct sim_board;

// Serves one connection (a unix_connection_fn; context is the board).
void sim_bus_serve(int fd, void *board);
