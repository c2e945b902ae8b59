// The control interface: one command per line, as words ("chip 0 2 dead") or
// as a JSON object ({"cmd":"chip","link":0,"chip":2,"state":"dead"}), one
// JSON reply line each ({"ok":true,...} or {"ok":false,"error":"..."}).
#pragma once

#include <string>

struct sim_board;

std::string sim_control_exec(sim_board &board, const std::string &line);
// Runs the commands of a file (blank lines and lines starting with # are
// skipped); false and *error "FILE:LINE: message" at the first that fails.
bool sim_control_run_file(sim_board &board, const std::string &path, std::string *error);
// Serves one control connection (a unix_connection_fn; context is the board).
void sim_control_serve(int fd, void *board);
