"""The daemon against pools that misbehave (tools/testpool's switches) and
against two pools, failing over to the second and returning to the first."""
import shutil
import tempfile
import pathlib

import pytest

from daemonctl import Daemon, wait_until
from poolctl import PoolProcess

PAUSE = 2  # the daemon's --retry-pause in these tests
# The fail-back test's window and watcher period, shortened.
STABLE_SECONDS = 20
WATCH_SECONDS = 5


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


def test_refused_login_is_retried_after_the_pause_until_the_pool_takes_it(
        run, tmp_path, control_dir):
    pool = PoolProcess(tmp_path / "pool", "--refuse-logins", "--interval", "0",
                       control=control_dir / "c").start()
    daemon = run(pool)
    # The refusal comes with the login's own id, which the login accepts; the
    # close right after it counts as a failed attempt, not an interruption.
    daemon.wait_output(f"...retry after {PAUSE} seconds, pool_no 0, failures 3", timeout=120)
    assert_paced(pool, 3, PAUSE)
    pool.wait_console("login refused conn", timeout=30, count=3)

    assert pool.control("refuse-logins off") == "ok"
    pool.wait_console("accepted share", timeout=150)


def test_silent_pool_is_left_and_reconnected(run, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--silent-after-lines", "2", "--interval", "0").start()
    daemon = run(pool, extra=("--timeout", "4"))
    daemon.wait_output("Stratum connection timeout", timeout=150)
    daemon.wait_output("Stratum connection interrupted", timeout=30)
    # The connection had lasted longer than the pause: reconnected at once.
    pool.wait_console("connection 2 from", timeout=30)
    pool.wait_console("login conn 2", timeout=30)


def test_pool_that_drops_after_shares_keeps_getting_them(run, tmp_path):
    # Login and job request, then two shares: the pool hangs up.
    pool = PoolProcess(tmp_path / "pool", "--drop-after-lines", "4", "--interval", "5").start()
    daemon = run(pool)
    pool.wait_console("accepted share", timeout=150, count=4)
    pool.wait_console("connection 1 closed: dropped after 4 lines", timeout=30)
    daemon.wait_output("Stratum connection interrupted", timeout=30)


def test_malformed_line_is_logged_and_mining_goes_on(run, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--malformed-after-lines", "2", "--interval", "5").start()
    daemon = run(pool)
    daemon.wait_output("JSON decode failed", timeout=150)
    pool.wait_console("accepted share", timeout=150)
    assert pool.count("connection 2 from") == 0, "the malformed line cost no connection"
    assert "Stratum connection interrupted" not in daemon.output()


def test_line_just_below_the_limit_is_read_and_ignored(run, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--oversized-size", str(1 << 20),
                       "--oversized-after-lines", "2", "--interval", "5").start()
    daemon = run(pool)
    pool.wait_console("accepted share", timeout=150)
    assert pool.count("connection 2 from") == 0
    assert "sent a line of more than" not in daemon.output()


def test_oversized_line_is_cut_off_and_its_pool_paced(run, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--oversized-size", str((1 << 20) + 1),
                       "--oversized-after-lines", "2", "--interval", "0").start()
    daemon = run(pool)
    daemon.wait_output(f"Pool 0 {pool.url} sent a line of more than 1048576 bytes",
                       timeout=150, count=3)
    # Each connection ends within the pause: the next one waits for it.
    assert_paced(pool, 3, PAUSE)
    daemon.wait_output(f"...retry after {PAUSE} seconds, pool_no 0, failures 2", timeout=30)


def test_fail_over_to_the_second_pool_and_back_to_the_first(run, tmp_path):
    first = PoolProcess(tmp_path / "first", "--interval", "5", "--seed", "1").start()
    second = PoolProcess(tmp_path / "second", "--interval", "5", "--seed", "2").start()
    daemon = run(first, second, env={"TALVERN_POOL_STABLE_SECONDS": STABLE_SECONDS,
                                     "TALVERN_POOL_WATCH_SECONDS": WATCH_SECONDS})
    first.wait_console("accepted share", timeout=150)
    second.wait_console("login conn", timeout=60)
    assert second.count("accepted share") == 0, "only the current pool gets shares"

    first.stop()
    daemon.wait_output(f"Switching to pool 1 {second.url}", timeout=60)
    second.wait_console("accepted share", timeout=120)

    # The first pool comes back on its address. Once it has been up for the
    # fail-back window since it failed, the pool watcher returns to it. A
    # daemon that takes the shortened window says so at start; one that
    # does not keeps two minutes and a watcher every 30 s.
    shortened = f"TALVERN_POOL_STABLE_SECONDS={STABLE_SECONDS}: " in daemon.output()
    window, watch = (STABLE_SECONDS, WATCH_SECONDS) if shortened else (120, 30)
    first = PoolProcess(tmp_path / "first", "--interval", "5", "--seed", "3",
                        port=first.port).start()
    try:
        daemon.wait_output(f"Pool 0 {first.url} stable for >{window} seconds",
                           timeout=2 * window + 3 * watch)
        daemon.wait_output(f"Switching to pool 0 {first.url}", timeout=30)
        first.wait_console("accepted share", timeout=120)
    finally:
        first.stop()
