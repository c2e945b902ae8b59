"""The health monitor on the emulated board: the fan duty follows the chip
temperatures when the ambient temperature rises, and a silent sensor, fans
without tachometer signal and a chip that dies are reported while mining
goes on."""
import time

import pytest

from poolctl import PoolProcess
from daemonctl import Daemon, wait_until


def wait_for(what, predicate, timeout):
    return wait_until(predicate, timeout, f"timed out waiting for {what}", interval=0.5)


# The emulator's thermal lags (15 s die, 20 s board) at a fifth: the chips
# follow each duty change within seconds. The fan loop keeps the daemon's own
# pace (a temperature round about every two seconds), which now sets how long
# the regulation takes to come to rest.
LAG_SCALE = 0.2
# No duty change for this long means the loop is at rest: two board lags at
# the scale above and four temperature rounds.
STABLE_SECONDS = 8


@pytest.fixture
def board(stack):
    return stack.board("board", "--lag-scale", LAG_SCALE, seed=11)


def duty(board):
    return board.command("cooling")["duty"]


def test_fan_regulation_and_hardware_faults(board, tmp_path):
    pool = PoolProcess(tmp_path / "pool", "--interval", "5", "--seed", "5").start()
    # The chip-status round comes every 120 s; the test shortens it.
    env = {"TALVERN_MONITOR_CHIP_STATUS_MS": "5000"}
    daemon = Daemon(board, tmp_path, "-a", "grin29", "-o", pool.url, "-u", "worker1", "-p", "x",
                    "--retry-pause", "1", "--api-bind", "0", "--no-color", extra_env=env)
    try:
        daemon.wait_output("task_timer_0 on pid", timeout=240)
        assert "TALVERN_MONITOR_CHIP_STATUS_MS=5000: chip states every 5000 ms" in daemon.output()
        pool.wait_console("accepted share", timeout=150)
        # The daemon switched the fans on through the GPIO files.
        assert board.command("gpio 954")["value"] == "1"
        assert board.command("gpio 955")["value"] == "1"
        daemon.wait_output("chain 1 hashrate temperature event happen", timeout=60)

        # A hotter room: the chips warm up, the monitor raises the duty and
        # the loop comes to rest at a higher duty.
        wait_for("the start-up warming to end",
                 lambda: stable(board, seconds=STABLE_SECONDS), timeout=400)
        before = duty(board)
        board.command("ambient 55")
        wait_for("a higher duty", lambda: duty(board) > before, timeout=120)
        wait_for("the regulation to settle",
                 lambda: stable(board, seconds=STABLE_SECONDS), timeout=400)
        assert duty(board) > before

        # A chip's sensor stops answering.
        board.command("sensor 0 2 broken")
        daemon.wait_output("can not read temperatire sensor", timeout=60)
        board.command("sensor 0 2 ok")

        # No fan shows on the tachometer.
        board.command("fan * notach")
        daemon.wait_output("fan speed read fail", timeout=60)
        board.command("fan * ok")

        # A chip dies while mining: its nonce count stays 0 in the chip round.
        accepted = len([l for l in pool.console if l.startswith("accepted share")])
        silent = daemon.output().count("asic 3 nonce count 0")
        board.command("chip 1 3 dead")
        wait_for("the dead chip in two chip-status rounds",
                 lambda: daemon.output().count("asic 3 nonce count 0") >= silent + 2,
                 timeout=120)

        # Mining went on through all of it.
        pool.wait_console("accepted share", timeout=150, count=accepted + 2)
        assert daemon.proc.poll() is None
    finally:
        status = daemon.stop()
        pool.stop()
    assert status == 0


def stable(board, seconds):
    """True when the duty did not change for `seconds` (checked once a second)."""
    first = duty(board)
    for _ in range(seconds):
        time.sleep(1)
        if duty(board) != first:
            return False
    return True
