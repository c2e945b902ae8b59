"""The daemon mining beam, vbk and ae on the emulated board against the test
pool, started as an operator starts them. The emulator's vbk and ae chips
search for real (about 2^27 hashes per share), so share counts stay small and
every wait is generous."""
import re
import shutil
import subprocess
import time

import pytest

from daemonctl import wait_until as poll_until

# One real share costs the emulator tens of seconds per chain on an idle
# machine; a loaded one takes many times that.
SHARE_WAIT = 900
PROMPT_WAIT = 120

VBK_SUBMIT = re.compile(
    r'\{"command":"MINING_SUBMIT","request_id":\{"data":(\d+),"type":"REQUEST_ID"\},'
    r'"job_id":\{"data":(\d+),"type":"JOB_ID"\},"nTime":\{"data":(\d+),"type":"TIMESTAMP"\},'
    r'"nonce":\{"data":(\d+),"type":"NONCE"\},"extra_nonce":\{"data":(\d+),"type":"EXTRA_NONCE"\}\}$')
BEAM_SOLUTION = re.compile(
    r'\{"method":"solution","id":"(\d+)","nonce":"([0-9a-f]{16})","output":"([0-9a-f]{208})",'
    r'"jsonrpc":"2\.0"\}$')
AE_SUBMIT = re.compile(
    r'\{"method":"mining\.submit","id":(\d+),"params":\["ae-worker","(\d+)","([0-9a-f]{8})",'
    r'\[((?:-?\d+,){41}-?\d+)\]\]\}\r$')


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


@pytest.fixture
def board(request, stack):
    # The ae set-up addresses two chips a chain: a board with more would
    # spend its time searching again what the first chip searches.
    chips = 2 if request.node.name.startswith("test_ae_") else 4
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


def stale_round(board, pool, daemon, marker):
    """The chips keep answering an old job while the pool moves on: the
    answers are counted stale and never reach the pool. A chain cut off from
    new work answers its last one only when one of its chips finds a 27-bit
    hash there (about four times in ten); when the chips have searched it all
    in vain, they get a fresh work and the round starts again."""
    before = daemon.output().count(marker)
    deadline = time.monotonic() + 2 * SHARE_WAIT
    while True:
        board.command("stall 0 on")
        control(pool, "new-job")
        wait_until(lambda: daemon.output().count(marker) > before
                   or min(chips_searched(board)) >= SEARCH_SPACE
                   or time.monotonic() > deadline, 3 * SHARE_WAIT, "the old work searched")
        assert time.monotonic() < deadline, f"no {marker!r} in time"
        board.command("stall 0 off")
        if daemon.output().count(marker) > before:
            return
        wait_until(lambda: max(chips_searched(board)) < SEARCH_SPACE, PROMPT_WAIT, "fresh work")


def test_vbk_mines_follows_mempool_updates_and_reconnects_on_time_too_new(board, run):
    pool, daemon = run("vbk", real_timing=True)
    first = accepted_shares(pool, 1, SHARE_WAIT)
    m = VBK_SUBMIT.match(first[0]["line"])
    assert m, first[0]["line"]
    assert int(m.group(1)) >= 2500000
    assert "secret-pw" not in daemon.output()

    # A mempool update is a new job with the update's id.
    control(pool, "mempool-update")
    update = pool.events("job")[-1]["job_id"]
    wait_until(lambda: any(e.get("job_id") == update for e in received(pool, "accepted")),
               SHARE_WAIT, "a share of the mempool update")

    # The pool finds our clock ahead of its own: the daemon reconnects.
    control(pool, "reject-shares time-too-new")
    pool.wait_console("rejected share", SHARE_WAIT)
    assert "time-too-new" in [l for l in pool.console if l.startswith("rejected share")][0]
    daemon.wait_output("Submitting a share failed for the following reason: time-too-new",
                       PROMPT_WAIT)
    daemon.wait_output("Stratum connection interrupted", PROMPT_WAIT)
    pool.wait_console("login conn 2", PROMPT_WAIT)
    control(pool, "reject-shares off")

    # Answers of a retired job are counted, logged and not submitted.
    stale_round(board, pool, daemon, "vbk job retired")


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_beam_mines_over_tls_and_holds_on_cancel(board, run, tmp_path):
    # A test CA made now: the pool's certificate is its own issuer, trusted
    # by the daemon through SSL_CERT_FILE alone.
    cert, key = tmp_path / "pool.crt", tmp_path / "pool.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    (tmp_path / "no-certs").mkdir()
    pool, daemon = run("beam", "--tls-cert", cert, "--tls-key", key, daemon_args=["-D"],
                       env={"SSL_CERT_FILE": str(cert), "SSL_CERT_DIR": str(tmp_path / "no-certs")},
                       host="localhost", real_timing=True)
    shares = accepted_shares(pool, 2, SHARE_WAIT)
    daemon.wait_output("Connected with ", PROMPT_WAIT)
    for e in shares:
        assert BEAM_SOLUTION.match(e["line"]), e["line"]

    # A cancel for the current job holds the work generator until the next job.
    control(pool, "cancel")
    daemon.wait_output("work generator: jobid ", PROMPT_WAIT)
    control(pool, "new-job")
    job = pool.events("job")[-1]["job_id"]
    wait_until(lambda: any(e.get("job_id") == job for e in received(pool, "accepted")),
               SHARE_WAIT, "a share of the job after the cancel")

    stale_round(board, pool, daemon, "beam answer for job")


def test_beam_refuses_a_pool_it_cannot_verify(board, run, tmp_path):
    cert, key = tmp_path / "pool.crt", tmp_path / "pool.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    (tmp_path / "no-certs").mkdir()
    pool, daemon = run("beam", "--tls-cert", cert, "--tls-key", key,
                       env={"SSL_CERT_FILE": str(tmp_path / "no-certs" / "none.pem"),
                            "SSL_CERT_DIR": str(tmp_path / "no-certs")},
                       host="localhost")
    daemon.wait_output("SSL connect, ", PROMPT_WAIT)
    assert not received(pool)


def test_ae_mines_answers_the_pool_and_follows_client_reconnect(board, run):
    # The daemon sends the same ae header to the chips every 2.55 s and the
    # chips start over with each work: only new jobs bring new hashes, and a
    # job shorter than 2.55 s is never searched twice.
    pool, daemon = run("ae", "--interval", "2", daemon_args=["-D"], real_timing=True)
    pool.wait_console("login conn 1", PROMPT_WAIT)

    # The pool's own requests get their answers.
    control(pool, "ping")
    control(pool, "client-request client.get_version")
    control(pool, "client-request client.unknown_thing")
    wait_until(lambda: len(received(pool, "client reply")) >= 3, PROMPT_WAIT, "three replies")
    lines = [e["line"] for e in received(pool, "client reply")]
    assert any('"result":"pong"' in l for l in lines)
    assert any('"Kestrel/1.0.0"' in l for l in lines)
    assert any('"unknown method"' in l for l in lines)

    # The pool sends the miner elsewhere (here: to itself); the session resumes.
    control(pool, f"reconnect 127.0.0.1 {pool.port}")
    daemon.wait_output(f"Server requested reconnection to stratum+tcp://127.0.0.1:{pool.port}",
                       PROMPT_WAIT)
    pool.wait_console("login conn 2", PROMPT_WAIT)
    resumed = [e for e in received(pool) if e.get("detail") == "resumed session"]
    assert resumed and resumed[0]["conn"] == 2

    # ae shares cost the emulator the most: the longest wait of all.
    shares = accepted_shares(pool, 1, 2 * SHARE_WAIT)
    m = AE_SUBMIT.match(shares[0]["line"])
    assert m, shares[0]["line"]
    assert int(m.group(1)) >= 5
    assert "secret-pw" not in daemon.output()

    stale_round(board, pool, daemon, "ae answer for job")


def test_ae_ignores_reconnect_with_no_redirect(board, run):
    pool, daemon = run("ae", daemon_args=["--no-redirect", "-D"])
    pool.wait_console("login conn 1", PROMPT_WAIT)
    control(pool, f"reconnect 127.0.0.1 {pool.port}")
    daemon.wait_output("Ignoring request to reconnect to stratum+tcp://127.0.0.1:", PROMPT_WAIT)
    assert not [l for l in pool.console if l.startswith("connection 2 ")]
