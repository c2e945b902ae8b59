"""Talking to the daemon's monitoring API the way monitoring clients do: one
connection per request, the reply read until the server closes."""
import pathlib
import socket
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from ports import free_port  # noqa: E402  (re-exported for the tests)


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
