"""beam dialect: JSON-RPC 2.0 over TLS, keyed by an API key.

The miner sends {"method":"login","api_key":...,"id":"login","jsonrpc":"2.0"}
and gets {"id":"login","jsonrpc":"2.0","result":true}. Jobs are pushed as
{"method":"job","id":"<job id>","input":"<32 bytes hex>","difficulty":<packed>}
and may be withdrawn with {"method":"cancel","id":"<job id>"}. A share is
{"method":"solution","id":"<job id>","nonce":"<8 bytes hex>","output":"<104
bytes hex>","jsonrpc":"2.0"}; the answer echoes the job id with "result" true
and "error" null, or "result" false and the reason as "error".

The pool cannot verify an Equihash solution here, so a share is judged on
everything else it carries: a known job, the field sizes, no repeats.
"""

import re

import wire
from server import Verdict

NAME = "beam"
NEEDS_TLS = True

INPUT_BYTES = 32
NONCE_DIGITS = 16
OUTPUT_DIGITS = 208
_HEX = re.compile(r"^[0-9a-fA-F]*$")


def make_job(rng):
    return {"input": rng.randbytes(INPUT_BYTES).hex()}


def pack_difficulty(difficulty):
    """The packed form: order << 24 | mantissa, worth (2^24 + mantissa) *
    2^(order - 24); exact for the integer difficulties this pool uses."""
    d = max(int(difficulty), 1)
    order = d.bit_length() - 1
    mantissa = ((d - (1 << order)) << 24) >> order
    return order << 24 | mantissa


def job_line(job):
    return wire.dump({"method": "job", "id": str(job.job_id), "input": job.fields["input"],
                      "difficulty": pack_difficulty(job.difficulty), "height": job.height,
                      "jsonrpc": "2.0"})


def _reply(req_id, result, error):
    return wire.dump({"id": req_id, "jsonrpc": "2.0", "result": result, "error": error})


def on_connect(pool, conn):
    """The miner speaks first in this dialect."""


def handle_line(pool, conn, text):
    msg, error = wire.parse(text)
    if msg is None:
        return Verdict("malformed", "malformed JSON", error)
    if not isinstance(msg, dict) or not isinstance(msg.get("method"), str):
        return Verdict("malformed", "invalid request", "no method")
    handler = _HANDLERS.get(msg["method"])
    if handler is None:
        conn.send(_reply(msg.get("id"), False, "unknown method"))
        return Verdict("unknown method", "unknown method", msg["method"][:100])
    return handler(pool, conn, msg)


def _login(pool, conn, msg):
    key = msg.get("api_key")
    if not isinstance(key, str) or not key:
        conn.send(_reply(msg.get("id"), False, "invalid api_key"))
        return Verdict("refused", "invalid api_key")
    if pool.refuse_logins:
        conn.send(_reply(msg.get("id"), False, "login refused"))
        return Verdict("login refused", "login refused")
    conn.worker = key
    conn.subscribed = True
    conn.send(_reply(msg.get("id"), True, None))
    job = pool.current_job
    conn.send(job_line(job), kind="job", job_id=job.job_id)
    return Verdict("login")


def _solution(pool, conn, msg):
    job_text = msg.get("id")

    def reject(reason, detail=None):
        conn.send(_reply(job_text if isinstance(job_text, str) else "0", False, reason))
        return Verdict("rejected", reason, detail, job_text, share=True)

    if conn.worker is None:
        return reject("not logged in")
    if msg.get("jsonrpc") != "2.0":
        return reject("invalid jsonrpc")
    if not isinstance(job_text, str) or not job_text.isdigit() or len(job_text) > 10:
        return reject("invalid id", "id must be a job id text")
    nonce, output = msg.get("nonce"), msg.get("output")
    if not isinstance(nonce, str) or len(nonce) != NONCE_DIGITS or not _HEX.match(nonce):
        return reject("invalid nonce", "nonce must be %d hex digits" % NONCE_DIGITS)
    if not isinstance(output, str) or len(output) != OUTPUT_DIGITS or not _HEX.match(output):
        return reject("invalid output", "output must be %d hex digits" % OUTPUT_DIGITS)
    job, why = pool.find_job(int(job_text))
    if job is None:
        return reject(why)
    if pool.forced_rejection():
        return reject(pool.forced_rejection())
    if not pool.claim_share(job, (nonce.lower(), output.lower())):
        return reject("duplicate share")
    conn.send(_reply(job_text, True, None))
    return Verdict("accepted", job_id=job.job_id, share=True)


_HANDLERS = {
    "login": _login,
    "solution": _solution,
}


def cancel(pool, args):
    """Withdraws the current job: the miner holds off until the next one."""
    if args:
        raise ValueError("usage: cancel")
    job = pool.current_job
    line = wire.dump({"method": "cancel", "id": str(job.job_id), "jsonrpc": "2.0"})
    for conn in list(pool.connections.values()):
        if conn.subscribed:
            conn.send(line, kind="cancel", job_id=job.job_id)
    pool.log.write("cancel", job_id=job.job_id)
    return "ok"


CONTROL = {"cancel": ("cancel", cancel)}


def redact(text):
    """The API key is the beam miner's only credential; it is kept as the
    worker name, like the other dialects' user names."""
    return text
