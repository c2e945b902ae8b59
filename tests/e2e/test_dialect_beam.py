"""The daemon mining beam over TLS on the emulated board against the test
pool, started as an operator starts them: shares, a cancelled job, answers
of a retired job, and a pool whose certificate cannot be verified."""
import re
import shutil
import subprocess

import pytest

# run is a fixture: imported, pytest finds it here.
from dialectctl import (PROMPT_WAIT, SHARE_WAIT, accepted_shares, control, dialect_board, received,
                        run, stale_round, wait_until)  # noqa: F401

BEAM_SOLUTION = re.compile(
    r'\{"method":"solution","id":"(\d+)","nonce":"([0-9a-f]{16})","output":"([0-9a-f]{208})",'
    r'"jsonrpc":"2\.0"\}$')


def pool_certificate(tmp_path):
    """A test CA made now: the pool's certificate (for localhost) is its own
    issuer. Also an empty certificate directory, no-certs. Returns the
    certificate and key files."""
    cert, key = tmp_path / "pool.crt", tmp_path / "pool.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    (tmp_path / "no-certs").mkdir()
    return cert, key


@pytest.fixture
def board(stack):
    return dialect_board(stack, chips=4)


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_beam_mines_over_tls_and_holds_on_cancel(board, run, tmp_path):
    # The pool's certificate is trusted by the daemon through SSL_CERT_FILE alone.
    cert, key = pool_certificate(tmp_path)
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
    cert, key = pool_certificate(tmp_path)
    pool, daemon = run("beam", "--tls-cert", cert, "--tls-key", key,
                       env={"SSL_CERT_FILE": str(tmp_path / "no-certs" / "none.pem"),
                            "SSL_CERT_DIR": str(tmp_path / "no-certs")},
                       host="localhost")
    daemon.wait_output("SSL connect, ", PROMPT_WAIT)
    assert not received(pool)
