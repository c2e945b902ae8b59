"""The daemon mining vbk on the emulated board against the test pool, started
as an operator starts them: shares, mempool updates, a reconnect on a share
the pool finds too new, and answers of a retired job."""
import re

import pytest

# run is a fixture: imported, pytest finds it here.
from dialectctl import (SHARE_WAIT, PROMPT_WAIT, accepted_shares, control, dialect_board, received,
                        run, stale_round, wait_until)  # noqa: F401

VBK_SUBMIT = re.compile(
    r'\{"command":"MINING_SUBMIT","request_id":\{"data":(\d+),"type":"REQUEST_ID"\},'
    r'"job_id":\{"data":(\d+),"type":"JOB_ID"\},"nTime":\{"data":(\d+),"type":"TIMESTAMP"\},'
    r'"nonce":\{"data":(\d+),"type":"NONCE"\},"extra_nonce":\{"data":(\d+),"type":"EXTRA_NONCE"\}\}$')


@pytest.fixture
def board(stack):
    return dialect_board(stack, chips=4)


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
