"""A best-priority pool that drops every session a few seconds after its
login, while a second pool stays healthy: the daemon must see each drop of
the first pool's backup connection, return to it only once it has stayed up
for the fail-back window, and lose no answer beyond those in flight at a
drop. The test pool's flap switch, which makes the pattern, is tested here
too."""
import json
import re
import shutil
import socket
import tempfile
import pathlib

import pytest

from apictl import free_port, query
from daemonctl import Daemon, start_board, wait_until
from poolctl import PoolProcess
from runner import scaled

PAUSE = 2        # the daemon's --retry-pause
FLAP_AFTER = 3   # seconds from a login to the pool's drop
# A fail-back window three times a flap cycle (drop noticed, pause, login,
# FLAP_AFTER), and a watcher that looks every second.
STABLE = 20
FLAP_PERIOD = 2 * STABLE + 5  # seconds the first pool flaps: the window passes twice
TIMING_ENV = {"TALVERN_POOL_STABLE_SECONDS": str(STABLE), "TALVERN_POOL_WATCH_SECONDS": "1",
              "TALVERN_PAUSE_SCALE": "0.25"}
# From the end of the flapping to the return: the last drop, the pause, the
# window and a watcher round, with room for a loaded machine.
RETURN_BOUND = STABLE + 90

LOGIN = ('{"id": "0", "jsonrpc": "2.0", "method": "login", "params": '
         '{"login": "w", "pass": "x", "agent": "test/1.0"}}')


@pytest.fixture
def control_dir():
    # Short: Unix socket paths are limited to about 100 characters.
    path = pathlib.Path(tempfile.mkdtemp(prefix="tfl"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def received_shares(pool):
    """Submissions the pool read, whatever it answered."""
    return len([e for e in pool.events("recv") if '"submit"' in e.get("line", "")])


def flap_drops(pool):
    return len([e for e in pool.events("disconnect")
                if str(e.get("reason", "")).startswith("flapped")])


def api(port, command):
    reply = query(port, json.dumps({"command": command}))
    assert reply.endswith(b"\0"), reply[-80:]
    return json.loads(reply[:-1].decode())


def test_flap_switch_drops_sessions_after_login_for_its_period(tmp_path, control_dir):
    pool = PoolProcess(tmp_path / "pool", "--interval", "0", control=control_dir / "c").start()
    try:
        for command, reply in [("flap", "error: usage: flap SECONDS PERIOD|off"),
                               ("flap 1", "error: usage: flap SECONDS PERIOD|off"),
                               ("flap 0 5", "error: usage: flap SECONDS PERIOD|off"),
                               ("flap nan 5", "error: usage: flap SECONDS PERIOD|off"),
                               ("flap 1 inf", "error: usage: flap SECONDS PERIOD|off"),
                               ("flap on", "error: usage: flap SECONDS PERIOD|off")]:
            assert pool.control(command) == reply, command

        def login():
            s = socket.create_connection(("127.0.0.1", pool.port), timeout=scaled(20))
            s.sendall(LOGIN.encode() + b"\n")
            return s

        def closed_by_pool(s):
            """What the pool sent (the login's reply) until it closed."""
            with s.makefile("rb") as stream:
                return stream.read()

        early = login()
        pool.wait_console("login conn 1", timeout=20)
        assert pool.control("flap 0.5 600") == "ok"
        assert json.loads(pool.control("stats"))["flapping"] is True
        late = login()
        pool.wait_console("login conn 2", timeout=20)
        # Both sessions end: the one logged in before the switch and the one after.
        for s in (early, late):
            with s:
                assert b'"result"' in closed_by_pool(s)
        wait_until(lambda: flap_drops(pool) == 2, 20, lambda: pool.events("disconnect"))

        # Switched off, a session stays.
        assert pool.control("flap off") == "ok"
        assert json.loads(pool.control("stats"))["flapping"] is False
        with login() as s:
            pool.wait_console("login conn 3", timeout=20)
            s.settimeout(2)
            with pytest.raises(socket.timeout):
                closed_by_pool(s)
        assert flap_drops(pool) == 2
    finally:
        pool.stop()


def test_flapping_pool_loses_no_answer_and_every_answer_is_counted(tmp_path, control_dir):
    board = start_board(tmp_path / "board")
    first = PoolProcess(tmp_path / "first", "--interval", "5", "--seed", "1",
                        control=control_dir / "c").start()
    second = PoolProcess(tmp_path / "second", "--interval", "5", "--seed", "2").start()
    port = free_port()
    daemon = Daemon(board, tmp_path, "-a", "grin29",
                    "-o", first.url, "-u", "worker0", "-p", "x",
                    "-o", second.url, "-u", "worker1", "-p", "x",
                    "--retry-pause", PAUSE, "--api-bind", port, "--no-color",
                    extra_env=TIMING_ENV)
    try:
        daemon.wait_output(f"TALVERN_POOL_STABLE_SECONDS={STABLE}: {STABLE} s instead of 120 s",
                           timeout=60)
        first.wait_console("accepted share", timeout=scaled(180))
        second.wait_console("login conn", timeout=60)

        # Counted from here: the start may have switched between the pools.
        to_second = daemon.count(f"Switching to pool 1 {second.url}")
        to_first = daemon.count(f"Switching to pool 0 {first.url}")
        assert first.control(f"flap {FLAP_AFTER} {FLAP_PERIOD}") == "ok"
        daemon.wait_output(f"Switching to pool 1 {second.url}", timeout=60, count=to_second + 1)
        # The first pool's sessions go on ending while it is the backup: each
        # drop is seen although nobody reads that connection.
        daemon.wait_output(f"Pool 0 {first.url} closed its connection while not current",
                           timeout=60, count=2)
        second.wait_console("accepted share", timeout=120)

        wait_until(lambda: not json.loads(first.control("stats"))["flapping"], FLAP_PERIOD + 30,
                   "the first pool never stopped flapping")
        # Its fail-back window began again at each drop: never returned to meanwhile.
        assert daemon.count(f"Switching to pool 0 {first.url}") == to_first, \
            daemon.output()[-3000:]
        # Back to the first pool once it has stayed up, and shares go there.
        daemon.wait_output(f"Switching to pool 0 {first.url}", timeout=RETURN_BOUND,
                           count=to_first + 1)
        accepted_before = first.count("accepted share")
        first.wait_console("accepted share", timeout=120, count=accepted_before + 1)

        # Where every answer went, by the daemon's figures: the totals are
        # the pools' sums (read between two readings of the pools, as
        # shares keep coming).
        before = api(port, "pools")["POOLS"]
        summary = api(port, "summary")["SUMMARY"][0]
        per_pool = api(port, "pools")["POOLS"]
        assert [p["URL"] for p in per_pool] == [first.url, second.url]
        for key in ("Accepted", "Rejected", "Stale", "Discarded"):
            assert sum(p[key] for p in before) <= summary[key] <= sum(p[key] for p in per_pool), key
        # A discarded share is one that could not be sent. Its line is held
        # back within the log interval and counted in the next one logged
        # ("N more shares discarded since the last report"): the log tells of
        # no more discards than the API, and of one at least when there was any.
        def discards_logged():
            out = daemon.output()
            return out.count("discarded: it could not be sent") + sum(
                int(n)
                for n in re.findall(r"(\d+) more shares discarded since the last report", out))
        if summary["Discarded"] > 0:
            wait_until(lambda: discards_logged() > 0, scaled(10), "the line of a discarded share")
        logged = discards_logged()  # read before the API, whose figure only grows
        assert logged <= api(port, "summary")["SUMMARY"][0]["Discarded"]
        sent = sum(p["Diff1 Shares"] - p["Discarded"] for p in per_pool)

        # Every share the daemon counts as accepted the pool accepted.
        for pool, figures in zip((first, second), per_pool):
            pool_accepted = len([e for e in pool.events("recv")
                                 if e.get("verdict") == "accepted"])
            assert figures["Accepted"] <= pool_accepted

        # Every share that went out reached a pool, except those in flight
        # at one of the first pool's drops.
        drops = flap_drops(first)
        assert drops >= 2

        def arrived():
            return received_shares(first) + received_shares(second) >= sent - drops

        print(f"sent {sent}, discarded {summary['Discarded']}, stale {summary['Stale']}, "
              f"drops {drops}, backup drops seen "
              f"{daemon.count('closed its connection while not current')}")
        wait_until(arrived, 60, lambda: (
            f"{sent} shares sent, {received_shares(first)} + {received_shares(second)} "
            f"arrived, {drops} drops: {daemon.output()[-3000:]}"))
    finally:
        status = daemon.stop()
        first.stop()
        second.stop()
        board.stop()
    assert status == 0, daemon.output()[-3000:]
