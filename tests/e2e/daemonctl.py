"""Starts the daemon and the emulated board it mines on, as an operator
would, and waits for what the daemon writes. The one harness of the
end-to-end files: the daemon (Daemon), the polling helper (wait_until), the
standard board (start_board) and a stack that stops what a test started, the
daemon first (Stack)."""
import re
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from poolctl import PoolProcess
from runner import command, die_with_test, program_env, scaled, timing_env
from simctl import Sim

# A submit exactly as the grin29 protocol writes it (CR before the LF).
SUBMIT = re.compile(
    r'\{"id":"0","jsonrpc":"2\.0","method":"submit","params":\{"edge_bits":29,'
    r'"height": (\d+),"job_id":(\d+),"nonce":(\d+),"pow":\[((?:\d+,){41}\d+)\]\}\}\r$')


def start_board(directory, *args, slots="0,1", chips=4, seed=7):
    """An emulated board, by default two chains of four chips; args are more
    emulator options."""
    return Sim(BUILD_DIR / "talvern-sim", directory, "--slots", slots, "--chips", chips,
               "--seed", seed, *args).start()


def wait_until(condition, timeout, message, interval=0.1):
    """Polls condition until it holds and returns its value; fails with
    message (a text or a function giving one) when timeout seconds pass
    first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(interval)


class Daemon:
    """The daemon with its console output (standard output) in a file and its
    standard error in another. board may be None (no emulator). The daemon
    gets the test timings (runner.timing_env) unless real_timing is set."""

    def __init__(self, board, directory, *args, extra_env=None, cwd=None, real_timing=False):
        env = program_env(directory, **{**timing_env(real_timing),
                                        **(board.env if board is not None else {}),
                                        **(extra_env or {})})
        self.log_path = directory / "talvern.out"
        # Standard error repeats the log lines; it is kept for what only it
        # carries, such as a sanitizer's report or the usage hint.
        self.err_path = directory / "talvern.err"
        with open(self.log_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(command(BUILD_DIR / "talvern", *args),
                                         stdout=out, stderr=err, env=env, cwd=cwd,
                                         preexec_fn=die_with_test)

    def output(self):
        return self.log_path.read_text(errors="replace")

    stdout = output

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def count(self, text):
        return self.output().count(text)

    def _ended(self):
        return (f"daemon ended with {self.proc.returncode}: {self.output()[-3000:]}"
                f"\nstandard error: {self.stderr()[-3000:]}")

    def wait_output(self, text, timeout, count=1):
        """Waits until text appeared count times; the daemon must keep running."""
        def seen():
            assert self.proc.poll() is None, self._ended()
            return self.count(text) >= count
        wait_until(seen, timeout, lambda: f"{count} x {text!r} not in: {self.output()[-3000:]}")

    def wait_end(self, timeout):
        """Waits for the daemon to end on its own; its exit status."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"daemon did not end: {self.output()[-3000:]}")

    def rss_kib(self):
        """Its resident size now."""
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS in /proc status")

    def stop(self):
        """SIGINT, as an operator's Ctrl-C; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                return self.proc.wait(scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Stack:
    """What one test (or one module) starts: boards, pools and daemons.
    close() stops them in the reverse order, so a daemon ends before its pool
    and its board, and returns the daemons' exit statuses."""

    def __init__(self, directory):
        self.dir = directory
        self._started = []

    def board(self, name="board", *args, **kwargs):
        sim = start_board(self.dir / name, *args, **kwargs)
        self._started.append(sim)
        return sim

    def sim(self, name, *args):
        """An emulator with exactly these options."""
        sim = Sim(BUILD_DIR / "talvern-sim", self.dir / name, *args).start()
        self._started.append(sim)
        return sim

    def pool(self, name="pool", *args, **kwargs):
        pool = PoolProcess(self.dir / name, *args, **kwargs)
        # Registered before it starts: a pool that fails to start is stopped too.
        self._started.append(pool)
        return pool.start()

    def daemon(self, board, *args, name=None, **kwargs):
        directory = self.dir / name if name else self.dir
        directory.mkdir(parents=True, exist_ok=True)
        daemon = Daemon(board, directory, *args, **kwargs)
        self._started.append(daemon)
        return daemon

    def close(self):
        statuses = []
        while self._started:
            proc = self._started.pop()
            status = proc.stop()
            if isinstance(proc, Daemon):
                statuses.append(status)
        return statuses
