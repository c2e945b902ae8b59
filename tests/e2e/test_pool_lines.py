"""The daemon against pools that send lines it cannot use
(tools/testpool's switches): malformed ones, and ones at and over the
length limit."""
# board and run are fixtures: imported, pytest finds them here.
from poolctl import PoolProcess
from poolfaultctl import PAUSE, assert_paced, board, run  # noqa: F401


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
