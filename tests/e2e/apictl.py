"""Talking to the daemon's monitoring API the way monitoring clients do: one
connection per request, the reply read until the server closes."""
import socket


def free_port():
    """A loopback port free at the moment of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def query(port, request, timeout=30):
    """One request, one reply: the raw bytes the server sent before it closed."""
    if isinstance(request, str):
        request = request.encode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
