"""The daemon under a service manager: a notification socket the test binds
stands in for the manager (this machine's PID 1 is no service manager). The
daemon mining on the emulated board reports READY with a status line, keeps
sending watchdog keep-alives, stops sending them within the watchdog
interval once its mining path is wedged (the emulator frozen, as a hung
register window would be) and resumes when the path moves again."""
import os
import signal
import socket
import struct
import threading
import time

import pytest

from daemonctl import Daemon, start_board, wait_until
from poolctl import PoolProcess
from runner import scaled

# Long enough that a healthy daemon on a loaded machine never misses its
# keep-alive round (it withholds them after half of it), short for a test.
WATCHDOG_SECONDS = 10
# Linux's SO_TIMESTAMP (the same number for its control message), which
# Python's socket module does not name.
SO_TIMESTAMP = getattr(socket, "SO_TIMESTAMP", 29)


class FakeManager:
    """Receives the daemon's notifications, each with the kernel's arrival
    time (SO_TIMESTAMP), so a busy test process does not blur the times."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMP, 1)
        self.messages = []  # (arrival, one "KEY=value" line)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._receive, daemon=True)
        self.thread.start()

    def _receive(self):
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(16))
            except OSError:
                return
            arrival = time.time()
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMP:
                    sec, usec = struct.unpack("qq", value[:16])
                    arrival = sec + usec / 1e6
            with self.lock:
                self.messages += [(arrival, line) for line in data.decode().split("\n") if line]

    def lines(self, prefix):
        with self.lock:
            return [(t, line) for t, line in self.messages if line.startswith(prefix)]

    def close(self):
        self.sock.close()


@pytest.fixture
def board(tmp_path):
    sim = start_board(tmp_path / "board")
    yield sim
    if sim.proc:
        os.kill(sim.proc.pid, signal.SIGCONT)
    sim.stop()


def test_watchdog_keep_alives_follow_the_mining_path(board, tmp_path):
    manager = FakeManager(tmp_path / "notify.sock")
    pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "3").start()
    daemon = Daemon(board, tmp_path, "-a", "grin29", "-o", pool.url, "-u", "worker1", "-p", "x",
                    "--api-bind", "0", "--no-color",
                    extra_env={"NOTIFY_SOCKET": manager.path,
                               "WATCHDOG_USEC": str(WATCHDOG_SECONDS * 1000000)})
    try:
        # While the chains come up the status says so; READY once a pool
        # logged in, with the status line beside it.
        wait_until(lambda: manager.lines("READY=1"), scaled(180),
                   lambda: f"no READY: {manager.messages}\n{daemon.output()[-3000:]}")
        statuses = [line for _, line in manager.lines("STATUS=")]
        assert statuses[0] == "STATUS=Bringing up the hash boards", statuses
        assert any(s.startswith(f"STATUS=Mining on {pool.url}: ") for s in statuses), statuses

        # Accepted shares and the hottest chip reach the status line.
        def mining_status():
            return [s for _, s in manager.lines("STATUS=Mining on")
                    if " 0 accepted" not in s and "hottest chip" in s]
        wait_until(mining_status, scaled(150),
                   lambda: f"no status with shares and a temperature: {manager.messages[-10:]}")

        ready_at = manager.lines("READY=1")[0][0]
        wait_until(lambda: len([t for t, _ in manager.lines("WATCHDOG=1") if t >= ready_at]) >= 3,
                   scaled(120), lambda: f"too few keep-alives: {manager.messages[-10:]}")

        # The register window hangs: every chain's receive loop waits for a
        # reply that does not come, and the keep-alives stop.
        frozen_at = time.time()
        os.kill(board.proc.pid, signal.SIGSTOP)

        def silent_for_an_interval():
            last = max(t for t, _ in manager.lines("WATCHDOG=1"))
            return time.time() - max(last, frozen_at) > WATCHDOG_SECONDS
        wait_until(silent_for_an_interval, scaled(120), "keep-alives did not stop")
        last = max(t for t, _ in manager.lines("WATCHDOG=1"))
        assert last - frozen_at < WATCHDOG_SECONDS, (
            f"last keep-alive {last - frozen_at:.1f} s after the freeze")
        assert daemon.proc.poll() is None, "the wedged daemon must stay for the manager to restart"
        daemon.wait_output("watchdog keep-alives withheld", timeout=scaled(30))

        # The path moves again: so do the keep-alives.
        thawed_at = time.time()
        os.kill(board.proc.pid, signal.SIGCONT)
        wait_until(lambda: [t for t, _ in manager.lines("WATCHDOG=1") if t > thawed_at],
                   scaled(60), "keep-alives did not resume")
    finally:
        os.kill(board.proc.pid, signal.SIGCONT)
        daemon.stop()
        pool.stop()
        manager.close()

