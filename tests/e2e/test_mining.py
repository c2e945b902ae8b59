"""The daemon mining grin29 on the emulated board against the test pool,
started as an operator starts them."""
import re
import subprocess
import time

import pytest

from conftest import BUILD_DIR
from poolctl import PoolProcess
from runner import command, scaled
from simctl import Sim

SUBMIT = re.compile(
    r'\{"id":"0","jsonrpc":"2\.0","method":"submit","params":\{"edge_bits":29,'
    r'"height": (\d+),"job_id":(\d+),"nonce":(\d+),"pow":\[((?:\d+,){41}\d+)\]\}\}\r$')


class Daemon:
    def __init__(self, env, log_path, *args):
        self.log_path = log_path
        out = open(log_path, "w")
        self.proc = subprocess.Popen(command(BUILD_DIR / "talvern", *args), stdout=out,
                                     stderr=subprocess.DEVNULL, env=env)
        out.close()

    def output(self):
        return self.log_path.read_text(errors="replace")

    def wait_output(self, text, timeout):
        deadline = time.monotonic() + scaled(timeout)
        while text not in self.output():
            assert self.proc.poll() is None, f"daemon ended: {self.output()[-3000:]}"
            assert time.monotonic() < deadline, f"no {text!r} in: {self.output()[-3000:]}"
            time.sleep(0.2)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(subprocess.signal.SIGINT)
            try:
                return self.proc.wait(scaled(10))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


@pytest.fixture
def board(tmp_path):
    sim = Sim(BUILD_DIR / "talvern-sim", tmp_path / "board", "--slots", "0,1", "--chips", "4",
              "--seed", "7")
    sim.start()
    yield sim
    sim.stop()


def test_grin29_shares_survive_a_pool_outage(board, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "3").start()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), **board.env}
    daemon = Daemon(env, tmp_path / "talvern.out", "-a", "grin29", "-o", pool.url, "-u",
                    "worker1", "-p", "secret-pw", "--retry-pause", "1", "--api-bind", "0",
                    "--no-color")
    try:
        pool.wait_console("accepted share", timeout=scaled(150), count=3)

        # What reached the pool is the exact submit line: CR LF from the
        # protocol, then the transport's own LF (logged as a blank line).
        received = [e for e in pool.events("recv") if "submit" in e.get("line", "")]
        assert received
        for event in received:
            m = SUBMIT.match(event["line"])
            assert m, event["line"]
            edges = [int(x) for x in m.group(4).split(",")]
            assert edges == sorted(set(edges)) and max(edges) < 2**29
        blanks = [e for e in pool.events("recv") if e.get("verdict") == "blank"]
        assert len(blanks) >= len(received)
        assert "secret-pw" not in daemon.output()

        # The pool goes away: the daemon keeps running and says so.
        pool.stop()
        daemon.wait_output("Stratum connection interrupted", timeout=60)
        time.sleep(2)
        assert daemon.proc.poll() is None

        # The pool comes back on the same address: mining resumes.
        before = len(pool.events("recv"))
        pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "4",
                        port=pool.port).start()
        pool.wait_console("accepted share", timeout=scaled(90))
        assert len(pool.events("recv")) > before
        assert daemon.proc.poll() is None
    finally:
        status = daemon.stop()
        pool.stop()
    assert status == 0
