"""Starts the daemon and the emulated board it mines on, as an operator
would, and waits for what the daemon writes."""
import re
import signal
import subprocess
import time

from conftest import BUILD_DIR
from runner import command, die_with_test, program_env, scaled
from simctl import Sim

# A submit exactly as the grin29 protocol writes it (CR before the LF).
SUBMIT = re.compile(
    r'\{"id":"0","jsonrpc":"2\.0","method":"submit","params":\{"edge_bits":29,'
    r'"height": (\d+),"job_id":(\d+),"nonce":(\d+),"pow":\[((?:\d+,){41}\d+)\]\}\}\r$')


def start_board(directory):
    """An emulated board with two chains of four chips."""
    return Sim(BUILD_DIR / "talvern-sim", directory, "--slots", "0,1", "--chips", "4",
               "--seed", "7").start()


def wait_until(condition, timeout, message):
    """Polls condition until it holds; fails with message (a text or a
    function giving one) when timeout seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(0.1)


class Daemon:
    """The daemon with its console output (standard output) in a file."""

    def __init__(self, board, directory, *args, extra_env=None):
        env = program_env(directory, **board.env, **(extra_env or {}))
        self.log_path = directory / "talvern.out"
        # Standard error repeats the log lines; it is kept for what only it
        # carries, such as a sanitizer's report.
        self.err_path = directory / "talvern.err"
        with open(self.log_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(command(BUILD_DIR / "talvern", *args),
                                         stdout=out, stderr=err, env=env, preexec_fn=die_with_test)

    def output(self):
        return self.log_path.read_text(errors="replace")

    def count(self, text):
        return self.output().count(text)

    def wait_output(self, text, timeout, count=1):
        """Waits until text appeared count times; the daemon must keep running."""
        def seen():
            assert self.proc.poll() is None, (
                f"daemon ended with {self.proc.returncode}: {self.output()[-3000:]}"
                f"\nstandard error: {self.err_path.read_text(errors='replace')[-3000:]}")
            return self.count(text) >= count
        wait_until(seen, timeout, lambda: f"{count} x {text!r} not in: {self.output()[-3000:]}")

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
