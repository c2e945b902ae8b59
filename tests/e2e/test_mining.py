"""The daemon mining grin29 on the emulated board against the test pool,
started as an operator starts them. This file keeps the production timings
(no shortened pauses), so that a timing fault cannot hide behind the
shortened ones the other files use."""
import pytest

from daemonctl import SUBMIT, Daemon, wait_until
from poolctl import PoolProcess
from runner import scaled


@pytest.fixture
def board(stack):
    return stack.board()


def test_grin29_shares_survive_a_pool_outage(board, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "3").start()
    daemon = Daemon(board, tmp_path, "-a", "grin29", "-o", pool.url, "-u", "worker1", "-p",
                    "secret-pw", "--retry-pause", "1", "--api-bind", "0", "--no-color",
                    real_timing=True)
    try:
        pool.wait_console("accepted share", timeout=scaled(150), count=3)

        # What reached the pool is the exact submit line: CR LF from the
        # protocol, then the transport's own LF (logged as a blank line). The
        # pool announces a share before it logs the line and reads the blank
        # line after it: wait for the log to catch up.
        def submits_and_blanks():
            recv = pool.events("recv")
            submits = [e for e in recv if "submit" in e.get("line", "")]
            blanks = [e for e in recv if e.get("verdict") == "blank"]
            return (submits, blanks) if len(submits) >= 3 and len(blanks) >= len(submits) \
                else None
        received, _ = wait_until(submits_and_blanks, 30,
                                 lambda: f"submits without their blank line: {pool.events('recv')}")
        for event in received:
            m = SUBMIT.match(event["line"])
            assert m, event["line"]
            edges = [int(x) for x in m.group(4).split(",")]
            assert edges == sorted(set(edges)) and max(edges) < 2**29
        assert "secret-pw" not in daemon.output()

        # The pool goes away: the daemon says so and keeps trying.
        pool.stop()
        daemon.wait_output("Stratum connection interrupted", timeout=60)
        daemon.wait_output("...retry after 1 seconds, pool_no 0", timeout=60)

        # The pool comes back on the same address: mining resumes.
        pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "4",
                           port=pool.port).start()
        pool.wait_console("login conn", timeout=scaled(60))
        pool.wait_console("accepted share", timeout=scaled(90))
        assert daemon.proc.poll() is None
    finally:
        status = daemon.stop()
        pool.stop()
    assert status == 0
