"""Every way the daemon ends, as the exit status table of docs/operators.md gives it, seen
from outside: the status a service manager gets and what the daemon said.
One table; every case's board, pool and daemon start together, then each
case waits for the event that matters and for its daemon to end."""
import signal
import socket

import pytest


HINT = "Try `TALVERN_MINER --help' for more information.\n"
# Generous: bring-up of one chain takes several seconds, more on a loaded
# machine; nothing here waits this long when the daemon behaves.
PATIENCE = 240


def closed_port():
    """A loopback port nothing listens on: connections are refused at once."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What each case needs:
#   board: talvern-sim arguments (None: no emulator); faults: lines of a
#   faults file; pool: "testpool" (a working pool), "refused" (an address
#   nothing listens on) or a URL; args: more daemon arguments; env: more
#   environment; wait_for: a daemon output line to wait for before `then`;
#   then: "SIGINT"/"SIGTERM" (sent to the daemon) or "kill board";
#   status, stdout, stderr: what must come out (texts that must appear).
CASES = {
    "option error": dict(
        args=["--retries", "-2"], status=1, stderr=[HINT]),
    "bad port": dict(
        pool="127.0.0.1:105637", status=1,
        stderr=["invalid port -- '127.0.0.1:105637'\n", HINT]),
    "negative port": dict(
        pool="stratum+tcp://127.0.0.1:-1", status=1, stderr=["invalid port", HINT]),
    "user name not UTF-8": dict(
        pool="refused", user=b'q"\xff', status=1, stdout=["User name of pool 0", "is not valid UTF-8"],
        stderr=[HINT]),
    "no usable pool": dict(
        board=["--slots", "0"], pool="refused", env={"TALVERN_POOL_WAIT_SECONDS": "2"},
        status=1, stdout=["TALVERN_POOL_WAIT_SECONDS=2: waiting 2 s for a first pool login",
                          "No servers were found that could be used to get work from.",
                          "Password: ********"],
        stderr=["No servers could be used! Exiting.\n", HINT]),
    "pool without host": dict(
        board=["--slots", "0"], pool="stratum+tcp://", env={"TALVERN_POOL_WAIT_SECONDS": "2"},
        status=1, stderr=["No servers could be used! Exiting.\n", HINT]),
    "no board": dict(
        board=["--slots", ""], pool="refused", status=1,
        stdout=["query_device_num error code 0 and then exit"]),
    "link speed not detected": dict(
        board=["--slots", "0"], faults=["chip * * dead"], pool="refused", status=255,
        stdout=["chip baud detected fail"]),
    "SIGINT": dict(
        board=["--slots", "0"], pool="refused", wait_for="stratum_th_0 on pid", then="SIGINT",
        status=0),
    "SIGTERM in the foreground": dict(
        board=["--slots", "0"], pool="refused", wait_for="stratum_th_0 on pid", then="SIGTERM",
        status=0),
    "register bus lost while mining": dict(
        board=["--slots", "0"], pool="testpool", wait_for="nonce_subm_0 on pid",
        wait_pool="accepted share", then="kill board", status=1,
        stdout=["FPGA register window lost, exiting"]),
}


def start_case(stack, name, case):
    """Starts the board, the pool and the daemon of one case in stack, in a
    directory of its own; returns the three (None for what it has not)."""
    work = stack.dir / name.replace(" ", "-")
    work.mkdir()
    sim = pool = None
    if case.get("board") is not None:
        extra = []
        if case.get("faults"):
            faults = work / "faults"
            faults.write_text("\n".join(case["faults"]) + "\n")
            extra = ["--faults", faults]
        sim = stack.sim(work / "board", "--timing", "off", *case["board"], *extra)

    url = case.get("pool")
    if url == "testpool":
        pool = stack.pool(work / "pool", "--interval", "5", "--seed", "5")
        url = pool.url
    elif url == "refused":
        url = f"127.0.0.1:{closed_port()}"
    args = ["--no-color", "--api-bind", "0", *case.get("args", [])]
    if url is not None:
        args += ["-o", url, "-u", case.get("user", "worker1"), "-p", "pw"]
    daemon = stack.daemon(sim, *args, name=work, extra_env=case.get("env"), cwd=work)
    return sim, pool, daemon


@pytest.fixture(scope="module")
def started(module_stack):
    """Every case started at once: each waits mostly for its board's
    bring-up, and the waits overlap instead of adding up."""
    return {name: start_case(module_stack, name, case) for name, case in CASES.items()}


@pytest.mark.parametrize("name", list(CASES))
def test_exit_status(name, started):
    case = CASES[name]
    sim, pool, daemon = started[name]
    if case.get("wait_for"):
        daemon.wait_output(case["wait_for"], PATIENCE)
    if case.get("wait_pool"):
        pool.wait_console(case["wait_pool"], timeout=PATIENCE)
    then = case.get("then")
    if then in ("SIGINT", "SIGTERM"):
        daemon.proc.send_signal(getattr(signal, then))
    elif then == "kill board":
        sim.stop(signal.SIGKILL)

    status = daemon.wait_end(PATIENCE)
    out, err = daemon.output(), daemon.stderr()
    assert status == case["status"], f"{out[-3000:]}\n{err[-2000:]}"
    for text in case.get("stdout", []):
        assert text in out, out[-3000:]
    for text in case.get("stderr", []):
        assert text in err, err[-2000:]
    # Whatever the end, no thread was left to die on freed data.
    assert "terminate called" not in err
    if then == "kill board":
        # Said once, not once per failed access.
        assert out.count("FPGA register window lost") == 1, out[-3000:]
