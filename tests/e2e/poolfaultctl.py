"""What the pool-fault tests share: the daemon on one emulated chain against
test pools that misbehave, stopped with its pools after each test, and the
check that reconnections keep the retry pause."""
import shutil
import tempfile
import pathlib

import pytest

from daemonctl import Daemon, wait_until
from poolctl import PoolProcess

PAUSE = 2  # the daemon's --retry-pause in these tests


@pytest.fixture
def board(stack):
    # The pool side is under test: one chain is enough.
    return stack.board(slots="0")


@pytest.fixture
def control_dir():
    # Short: Unix socket paths are limited to about 100 characters.
    path = pathlib.Path(tempfile.mkdtemp(prefix="tpf"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def run(board, tmp_path):
    """Starts the daemon on the board against the given pool URLs and stops
    it (and every pool handed in) at the end of the test."""
    started = []

    def start(*pools, extra=(), env=None):
        args = ["-a", "grin29"]
        for i, pool in enumerate(pools):
            args += ["-o", pool.url, "-u", f"worker{i}", "-p", "x"]
        daemon = Daemon(board, tmp_path, *args, "--retry-pause", PAUSE, "--api-bind", "0",
                        "--no-color", *extra, extra_env=env)
        started.append((daemon, pools))
        return daemon

    yield start
    for daemon, pools in started:
        status = daemon.stop()
        for pool in pools:
            pool.stop()
        assert status == 0, daemon.output()[-3000:]


def connect_times(pool):
    return [e["time"] for e in pool.events("connect")]


def assert_paced(pool, count, pause):
    """The pool saw at least count connections, none sooner than pause
    seconds after the one before (allowing for clock rounding)."""
    def enough():
        times = connect_times(pool)
        return times if len(times) >= count else None
    times = wait_until(enough, count * (pause + 30), lambda: f"connections: {connect_times(pool)}")
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert min(gaps) >= pause * 0.9, gaps
