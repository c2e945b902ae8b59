"""The daemon mining ae on the emulated board against the test pool, started
as an operator starts them: the pool's own requests, reconnects it asks for,
shares and answers of a retired job."""
import re

import pytest

# run is a fixture: imported, pytest finds it here.
from dialectctl import (PROMPT_WAIT, SHARE_WAIT, accepted_shares, control, dialect_board, received,
                        run, stale_round, wait_until)  # noqa: F401

AE_SUBMIT = re.compile(
    r'\{"method":"mining\.submit","id":(\d+),"params":\["ae-worker","(\d+)","([0-9a-f]{8})",'
    r'\[((?:-?\d+,){41}-?\d+)\]\]\}\r$')


@pytest.fixture
def board(stack):
    # The ae set-up addresses two chips a chain: a board with more would
    # spend its time searching again what the first chip searches.
    return dialect_board(stack, chips=2)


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
