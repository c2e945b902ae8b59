"""The short soak: tools/soak.py for two minutes, every fault of its table at
least once (pool drops, refusals, silence, garbage, fail-over and back, a dead
chip, a stalled link, corrupt replies, a dead sensor, a stopped fan, a warm
room, SIGHUP, SIGTERM and a restart), so that its accounting of every answer,
its growth fit and its report keep working as the programs change."""
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from daemonctl import wait_until
from runner import scaled


def test_a_two_minute_soak_passes_every_check_and_writes_its_report(tmp_path):
    env = {**os.environ, "SOAK_SECONDS": "120", "SOAK_SEED": "1"}
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "tools" / "soak.py"), "--build",
                          str(BUILD_DIR), "--dir", str(tmp_path / "soak")],
                         env=env, capture_output=True, text=True, timeout=scaled(900))
    report_path = tmp_path / "soak" / "report.txt"
    report = report_path.read_text() if report_path.exists() else ""
    assert run.returncode == 0, report + run.stdout[-3000:] + run.stderr[-3000:]
    assert "RESULT: PASS" in report
    for fault in ("pool 0 down, pool 1 on", "chip dies", "link stalls", "fan stops",
                  "room +15 C", "SIGTERM + restart"):
        assert fault in report, report
    assert (tmp_path / "soak" / "soak.png").stat().st_size > 0


def test_only_verdicts_the_pool_sent_are_held_against_the_miner():
    # A pool logs its verdict on every share and its reply after it; a
    # silent or closing connection logs the verdict and sends nothing, which
    # no miner can count. Replies on another connection do not stand in.
    sys.path.insert(0, str(SOURCE_DIR / "tools"))
    from soak import answered_verdicts

    def recv(conn, verdict, t):
        return {"event": "recv", "conn": conn, "verdict": verdict, "time": t}

    def reply(conn, t):
        return {"event": "send", "conn": conn, "kind": "reply", "time": t}

    events = [
        recv(1, "accepted", 1), reply(1, 1), recv(1, "blank", 1),      # answered
        recv(1, "rejected", 2), reply(1, 2),                           # answered
        recv(1, "accepted", 3), recv(1, "blank", 3),                   # silent
        recv(2, "accepted", 4), reply(1, 4),                           # reply elsewhere
        recv(2, "login", 5), reply(2, 5),                              # not a share
        recv(1, "accepted", 6), {"event": "disconnect", "conn": 1, "time": 6},  # closing
    ]
    assert [(e["conn"], e["verdict"], e["time"]) for e in answered_verdicts(events)] == [
        (1, "accepted", 1), (1, "rejected", 2)]


def test_answers_drained_after_a_reset_of_the_chips_may_go_uncounted(tmp_path):
    # The daemon drains a link after it resets the chips (at start-up and
    # when the protection stops a chain): answers of work from before the
    # reset are thrown away, except what the receive thread took first.
    # Only the answers read between a reset and the next work are that.
    sys.path.insert(0, str(SOURCE_DIR / "tools"))
    from soak import SimEvents

    def event(name, t, link=0):
        return f'{{"t":{t},"event":"{name}","link":{link},"nonce":"00"}}\n'

    path = tmp_path / "sim-events.jsonl"
    path.write_text(
        event("read", 5)                                   # the last life's
        + event("read", 10) + event("read", 11)            # drained at start-up
        + event("work", 12) + event("read", 13) + event("read", 14)
        + event("read", 20) + event("read", 21)            # drained after the stop at 20
        + event("work", 30) + event("read", 31)
        + event("read", 15, link=1))                       # another link's
    events = SimEvents(path)
    events.update()
    assert events.reads_by_phase(0, 10, []) == (5, 2)
    assert events.reads_by_phase(0, 10, [20]) == (3, 4)
    assert events.reads_by_phase(0, 10, [25, 5]) == (5, 2)  # nothing read in that drain
    assert events.reads_by_phase(1, 10, []) == (0, 1)       # no work sent there yet


def test_a_process_that_ended_has_no_figures_but_a_clear_error():
    # The poller may sample the daemon the restart has just ended and not
    # yet waited for; that must be an error the poller handles, not one that
    # ends its thread and leaves the growth fit without samples.
    sys.path.insert(0, str(SOURCE_DIR / "tools"))
    from soak import proc_figures

    child = subprocess.Popen([sys.executable, "-c", ""])
    stat = pathlib.Path(f"/proc/{child.pid}/stat")
    wait_until(lambda: stat.read_text().rsplit(")", 1)[1].split()[0] == "Z", 30,
               "the child to end")
    try:
        with pytest.raises(ProcessLookupError):
            proc_figures(child.pid)
    finally:
        child.wait()
    assert len(proc_figures(os.getpid())) == 4
