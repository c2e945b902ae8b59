"""The daemon against two pools: failing over to the second when the first
goes away and returning to the first once it has been back for the
fail-back window."""
# board and run are fixtures: imported, pytest finds them here.
from poolctl import PoolProcess
from poolfaultctl import board, run  # noqa: F401

# The fail-back window and the pool watcher's period, shortened.
STABLE_SECONDS = 20
WATCH_SECONDS = 5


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
    # fail-back window since it failed, the pool watcher returns to it. The
    # daemon said at start that it takes the shortened window and watcher.
    for variable, value in (("TALVERN_POOL_STABLE_SECONDS", STABLE_SECONDS),
                            ("TALVERN_POOL_WATCH_SECONDS", WATCH_SECONDS)):
        assert f"{variable}={value}: " in daemon.output(), daemon.output()[-3000:]
    window, watch = STABLE_SECONDS, WATCH_SECONDS
    first = PoolProcess(tmp_path / "first", "--interval", "5", "--seed", "3",
                        port=first.port).start()
    try:
        daemon.wait_output(f"Pool 0 {first.url} stable for >{window} seconds",
                           timeout=2 * window + 3 * watch)
        daemon.wait_output(f"Switching to pool 0 {first.url}", timeout=30)
        first.wait_console("accepted share", timeout=120)
    finally:
        first.stop()
