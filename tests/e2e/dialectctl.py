"""What the pool-dialect tests share: the daemon mining one algorithm on one
emulated chain against the test pool with its control socket, and the waits
for shares. The emulator's vbk and ae chips search for real (about 2^27
hashes per share), so share counts stay small and every wait is generous.
Each algorithm has its own test file, so that their searches run side by
side."""
import time

import pytest

from daemonctl import wait_until as poll_until

# One real share costs the emulator some seconds per chain on an idle machine
# with wide vector registers, a minute without them; a loaded machine takes
# many times that.
SHARE_WAIT = 900
PROMPT_WAIT = 120


def control(pool, line):
    pool.ok(line, timeout=PROMPT_WAIT)


def wait_until(check, timeout, what):
    poll_until(check, timeout, f"gave up waiting for {what}", interval=0.5)


def received(pool, verdict=None):
    return [e for e in pool.events("recv")
            if verdict is None or e.get("verdict") == verdict]


def accepted_shares(pool, count, timeout):
    """The first `count` accepted shares, from the event log (written just
    after the console line that tells of them)."""
    wait_until(lambda: len(received(pool, "accepted")) >= count, timeout,
               f"{count} accepted share(s)")
    return received(pool, "accepted")


def dialect_board(stack, chips=4):
    """One chain of `chips` chips."""
    return stack.board(slots="0", chips=chips, seed=11)


@pytest.fixture
def run(board, stack):
    """Starts the pool and the daemon; stops both, the daemon first. The
    tests that mine keep the production timings (real_timing), one per
    algorithm, so that a timing fault cannot hide behind the shortened ones."""
    daemons = []

    def start(algo, *pool_args, daemon_args=(), env=None, host="127.0.0.1", real_timing=False):
        pool = stack.pool("pool", "--algo", algo, "--interval", "0", "--seed", "5", *pool_args,
                          control=stack.dir / "pool" / "control.sock")
        daemon = stack.daemon(board, "-a", algo, "-o", f"stratum+tcp://{host}:{pool.port}",
                              "-u", f"{algo}-worker", "-p", "secret-pw", "--retry-pause", "1",
                              "--api-bind", "0", "--no-color", *daemon_args, extra_env=env,
                              real_timing=real_timing)
        daemons.append(daemon)
        return pool, daemon

    yield start
    assert [d.stop() for d in daemons] in ([], [0])


SEARCH_SPACE = 1 << 24  # indices each emulated chip searches of one work


def chips_searched(board):
    """How far each chip of chain 0 got through its current work."""
    chips = board.command("chips 0")["chips"]
    return [(c.get("work") or {}).get("searched", SEARCH_SPACE) for c in chips]


# The daemon stops a chain whose temperature sensors it has not heard for a
# minute (its protection), and a stalled link carries no sensor reads: each
# stall of the stale round ends well within that minute, and the next one
# starts only once every sensor the stall silenced has answered again. Any
# reply of the chain is not enough: on a loaded machine the next stall could
# then begin before a temperature round, and three stalls add up to the minute.
STALL_MAX = 20


def sensors_all_answer(daemon):
    """Every chip named with a sensor that does not answer was named again
    with one that answers: the daemon's last temperature round heard them all."""
    out = daemon.output()
    return (out.count("temperature sensor answers again")
            == out.count("temperature sensor does not answer"))


def stale_round(board, pool, daemon, marker):
    """The chips keep answering an old job while the pool moves on: the
    answers are counted stale and never reach the pool. A chain cut off from
    new work answers its last one only when one of its chips finds a 27-bit
    hash there (about four times in ten); when the chips have searched it all
    in vain, or the stall reached STALL_MAX, they get a fresh work and the
    round starts again."""
    before = daemon.output().count(marker)
    deadline = time.monotonic() + 2 * SHARE_WAIT
    while True:
        board.command("stall 0 on")
        control(pool, "new-job")
        stall_end = time.monotonic() + STALL_MAX
        wait_until(lambda: daemon.output().count(marker) > before
                   or min(chips_searched(board)) >= SEARCH_SPACE
                   or time.monotonic() > stall_end, 3 * SHARE_WAIT, "the old work searched")
        assert time.monotonic() < deadline, f"no {marker!r} in time"
        board.command("stall 0 off")
        if daemon.output().count(marker) > before:
            return
        wait_until(lambda: sensors_all_answer(daemon), PROMPT_WAIT, "the sensors heard again")
        assert "chain 0 stopped" not in daemon.output(), daemon.output()[-3000:]
        wait_until(lambda: max(chips_searched(board)) < SEARCH_SPACE, PROMPT_WAIT, "fresh work")
