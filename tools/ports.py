"""Loopback ports for the servers a test or tool starts (the daemon's API
and metrics endpoint, a monitoring server).

A port only looked up as free (bind to port 0, close, hand the number on)
can be given to anyone else before the server binds it: the kernel hands
the same number out again for the next bind to port 0 or outgoing
connection, and one test's pool once took the API port of a daemon still
starting beside it. So the port stays reserved: a socket bound to it with
SO_REUSEADDR, never listening, kept open for the life of the process. The
kernel then gives that port to no other bind to port 0 and no outgoing
connection, while a server that binds it by number with SO_REUSEADDR (the
daemon's API and metrics endpoint do) still can."""
import socket

_reserved = []  # the reserving sockets, open until the process ends


def free_port():
    """A loopback port reserved for a server this process starts."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    _reserved.append(s)
    return s.getsockname()[1]
