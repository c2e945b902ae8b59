// A Unix-domain stream listener that runs one thread per connection, shared
// by the register bus and the control socket.
#pragma once

#include <memory>
#include <string>

struct unix_server;
struct unix_server_stop {
    void operator()(unix_server *server) const;
};
using unix_server_handle = std::unique_ptr<unix_server, unix_server_stop>;

// Serves one connection until it returns; the server closes the descriptor.
using unix_connection_fn = void (*)(int fd, void *context);

// Listens on path. A stale socket file is replaced; a socket that another
// process still serves is not (null and *error). Dropping the handle stops
// accepting, shuts every open connection down, joins the threads and
// removes the socket file.
unix_server_handle unix_server_start(const std::string &path, unix_connection_fn serve,
                                     void *context, std::string *error);
