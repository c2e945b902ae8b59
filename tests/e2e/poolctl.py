"""Starts tools/testpool as an operator would and reads what it saw."""
import json
import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import time

from runner import die_with_test

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]

TESTPOOL = SOURCE_DIR / "tools" / "testpool" / "testpool.py"


class PoolProcess:
    """One test pool process. start() returns once it listens; stop() is
    safe to call more than once. A restart with the same port and log keeps
    the event log (it is appended to)."""

    def __init__(self, directory, *args, port=0, control=None):
        self.dir = pathlib.Path(directory)
        self.args = [str(a) for a in args]
        self.port = port
        self.control_path = control  # a Unix socket path for control commands, or None
        self.proc = None
        self.log_path = self.dir / "pool.jsonl"
        self.console = []
        self._pending = b""

    def start(self, timeout=20):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen(
            [sys.executable, str(TESTPOOL), "--port", str(self.port), "--log",
             str(self.log_path),
             *(["--control", str(self.control_path)] if self.control_path else []),
             *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_test)
        line = self.wait_console("testpool listening on ", timeout)
        self.port = int(line.rsplit(":", 1)[1])
        return self

    @property
    def url(self):
        return f"stratum+tcp://127.0.0.1:{self.port}"

    def _read_console(self, wait):
        fd = self.proc.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            return False
        chunk = os.read(fd, 65536)
        if not chunk:
            return False
        self._pending += chunk
        while b"\n" in self._pending:
            line, self._pending = self._pending.split(b"\n", 1)
            self.console.append(line.decode(errors="replace"))
        return True

    def wait_console(self, prefix, timeout, count=1):
        """Waits until `count` console lines start with prefix; returns the last."""
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.console if l.startswith(prefix)]
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"pool console never showed {count} x {prefix!r}: "
                                     f"{self.console[-20:]}")
            self._read_console(0.2)

    def control(self, command, timeout=10):
        """Runs one control command; its reply line."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(str(self.control_path))
            s.sendall(command.encode() + b"\n")
            return s.makefile().readline().rstrip("\n")

    def ok(self, command, timeout=10):
        """Runs one control command that must succeed."""
        reply = self.control(command, timeout)
        assert reply == "ok", (command, reply)

    def count(self, prefix):
        """Console lines so far that start with prefix."""
        while self._read_console(0):
            pass
        return len([l for l in self.console if l.startswith(prefix)])

    def events(self, kind=None):
        if not self.log_path.exists():
            return []
        out = []
        text = self.log_path.read_text()
        # The pool may be writing its next record right now: only whole
        # lines count.
        for line in text[:text.rfind("\n") + 1].splitlines():
            record = json.loads(line)
            if kind is None or record["event"] == kind:
                out.append(record)
        return out

    def stop(self, timeout=10):
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        while self._read_console(0):
            pass
        self.proc.stdout.close()
        code = self.proc.returncode
        self.proc = None
        return code
