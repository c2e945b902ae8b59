"""The daemon against pools that misbehave on the connection
(tools/testpool's switches): refused logins, silence and hang-ups."""
# board, control_dir and run are fixtures: imported, pytest finds them here.
from poolctl import PoolProcess
from poolfaultctl import PAUSE, assert_paced, board, control_dir, run  # noqa: F401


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
