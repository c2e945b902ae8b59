"""grin29 dialect: JSON-RPC 2.0 over plain TCP.

The miner sends, each on one line:
  {"id": "0", "jsonrpc": "2.0", "method": "login", "params": {"login": ..., "pass": ..., "agent": ...}}
  {"id": "0", "jsonrpc": "2.0", "method": "getjobtemplate", "params": null}
  {"id":"0","jsonrpc":"2.0","method":"submit","params":{"edge_bits":29,"height": H,"job_id":J,"nonce":N,"pow":[...42 edges...]}}
(the submit ends in CR LF, followed by one more LF). The pool answers with the
request's id echoed, "result" and "error"; a share is accepted when "result" is
true and "error" is null. Jobs are pushed as "job" messages carrying
"job_id", "height", "pre_pow" (a 238-byte header in hex) and "difficulty".

The pool cannot verify a cycle against the header (that needs the graph), so a
share is judged on everything else it carries.
"""

import json
import re

from server import Verdict

NAME = "grin29"
NEEDS_TLS = False

HEADER_BYTES = 238
EDGE_BITS = 29
PROOF_SIZE = 42
NONCE_LIMIT = 2**64


def make_job(rng):
    return {"pre_pow": rng.randbytes(HEADER_BYTES).hex()}


def job_object(job):
    return {"difficulty": job.difficulty, "height": job.height, "job_id": job.job_id,
            "pre_pow": job.fields["pre_pow"]}


def _dump(obj):
    return json.dumps(obj, separators=(",", ":"))


def job_line(job):
    return _dump({"id": "Stratum", "jsonrpc": "2.0", "method": "job", "params": job_object(job)})


def _reply(req_id, method, result, error):
    msg = {"id": req_id, "jsonrpc": "2.0"}
    if method is not None:
        msg["method"] = method
    msg["result"] = result
    msg["error"] = error
    return _dump(msg)


def on_connect(pool, conn):
    """The miner speaks first in this dialect."""


def _is_int(value):
    return type(value) is int  # JSON true/false are not numbers here


def _no_constants(name):
    raise ValueError("%s is not JSON" % name)


def _parse(text):
    """The message, or None and why it is not one."""
    try:
        return json.loads(text, parse_constant=_no_constants), None
    except (ValueError, RecursionError) as exc:
        return None, str(exc) or type(exc).__name__


def handle_line(pool, conn, text):
    msg, error = _parse(text)
    if msg is None:
        conn.send(_reply(None, None, None, "malformed JSON"))
        return Verdict("malformed", "malformed JSON", error)
    if not isinstance(msg, dict) or not isinstance(msg.get("method"), str):
        req_id = msg.get("id") if isinstance(msg, dict) else None
        conn.send(_reply(req_id, None, None, "invalid request"))
        return Verdict("malformed", "invalid request", "no method")
    method = msg["method"]
    handler = _HANDLERS.get(method)
    if handler is None:
        conn.send(_reply(msg.get("id"), method, None, "unknown method"))
        return Verdict("unknown method", "unknown method", method[:100])
    return handler(pool, conn, msg, msg.get("id"))


def _login(pool, conn, msg, req_id):
    params = msg.get("params")
    if not isinstance(params, dict) or not isinstance(params.get("login"), str) \
            or not params["login"]:
        conn.send(_reply(req_id, "login", None, "invalid login"))
        return Verdict("refused", "invalid login", "params.login must be a non-empty string")
    if pool.refuse_logins:
        conn.send(_reply(req_id, "login", None, "login refused"))
        return Verdict("login refused", "login refused")
    conn.worker = params["login"]
    conn.subscribed = True
    conn.send(_reply(req_id, "login", "ok", None))
    return Verdict("login")


def _getjobtemplate(pool, conn, msg, req_id):
    if conn.worker is None:
        conn.send(_reply(req_id, "getjobtemplate", None, "not logged in"))
        return Verdict("refused", "not logged in")
    job = pool.current_job
    conn.send(_reply(req_id, "getjobtemplate", job_object(job), None), kind="job",
              job_id=job.job_id)
    return Verdict("job request", job_id=job.job_id)


def _keepalive(pool, conn, msg, req_id):
    conn.send(_reply(req_id, "keepalive", "ok", None))
    return Verdict("keepalive")


def _submit(pool, conn, msg, req_id):
    params = msg.get("params")
    job_id = params.get("job_id") if isinstance(params, dict) else None

    def reject(reason, detail=None):
        conn.send(_reply(req_id, "submit", None, reason))
        return Verdict("rejected", reason, detail, job_id, share=True)

    if conn.worker is None:
        return reject("not logged in")
    if msg.get("jsonrpc") != "2.0":
        return reject("invalid jsonrpc", 'jsonrpc must be "2.0"')
    if not isinstance(req_id, (str, int)) or isinstance(req_id, bool):
        return reject("invalid id", "id must be a string or a number")
    if not isinstance(params, dict):
        return reject("invalid params", "params must be an object")
    if not _is_int(job_id):
        return reject("invalid job_id", "job_id must be an integer")
    edge_bits = params.get("edge_bits")
    if not _is_int(edge_bits) or edge_bits != EDGE_BITS:
        return reject("wrong edge_bits", "edge_bits %s, not %d" % (_short(edge_bits), EDGE_BITS))
    height = params.get("height")
    if not _is_int(height):
        return reject("invalid height", "height must be an integer")
    nonce = params.get("nonce")
    if not _is_int(nonce) or not 0 <= nonce < NONCE_LIMIT:
        return reject("invalid nonce", "nonce must be an unsigned 64-bit integer")
    edges = params.get("pow")
    if not isinstance(edges, list) or not all(_is_int(e) for e in edges):
        return reject("invalid pow", "pow must be a list of integers")
    if len(edges) != PROOF_SIZE:
        return reject("wrong edge count", "%d edges, not %d" % (len(edges), PROOF_SIZE))
    for i, edge in enumerate(edges):
        if not 0 <= edge < 1 << EDGE_BITS:
            return reject("edge out of range", "edge %d is %d" % (i, edge))
    if len(set(edges)) != PROOF_SIZE:
        return reject("edges not distinct")
    for i in range(1, PROOF_SIZE):
        if edges[i - 1] > edges[i]:
            return reject("edges not ascending", "edge %d after edge %d" % (i, i - 1))
    job, why = pool.find_job(job_id)
    if job is None:
        return reject(why)
    if height != job.height:
        return reject("wrong height", "height %d, job height %d" % (height, job.height))
    if pool.forced_rejection():
        return reject(pool.forced_rejection())
    if not pool.claim_share(job, (nonce, tuple(edges))):
        return reject("duplicate share")
    conn.send(_reply(req_id, "submit", True, None))
    return Verdict("accepted", job_id=job_id, share=True)


def _short(value):
    return json.dumps(value)[:40]


_HANDLERS = {
    "login": _login,
    "getjobtemplate": _getjobtemplate,
    "keepalive": _keepalive,
    "submit": _submit,
}

_PASS_MEMBER = re.compile(r'("pass"\s*:\s*)"(?:[^"\\]|\\.)*"')
HIDDEN = "********"


def redact(text):
    """The line as the event log may keep it: a login's password hidden."""
    msg, _ = _parse(text)
    if not isinstance(msg, dict) or not isinstance(msg.get("params"), dict) \
            or "pass" not in msg["params"]:
        return text
    hidden, count = _PASS_MEMBER.subn(r'\1"%s"' % HIDDEN, text)
    if count and _parse(hidden)[0]["params"]["pass"] == HIDDEN:
        return hidden
    # The member name was written with escapes: keep the message, not the text.
    msg["params"]["pass"] = HIDDEN
    return _dump(msg)
