"""ae dialect: classic stratum over plain TCP.

The miner subscribes ({"id": 1, "method": "mining.subscribe", "params":
[agent, session?]}, or with empty params as its second try), authorises
(id 2), asks for extranonce updates (id 3) and submits with
{"method":"mining.submit","id":N,"params":[user, job id, nonce as 8 hex
digits, [42 result words]]} for N = 5, 6, ... The pool sends
"mining.set_difficulty" before each "mining.notify" ([job id, 32-byte hash,
job value, 4-byte value, clean]); its job id is the decimal form of its job
value, as the miner's chips need.

Every share is verified: the 42 words are the 168-byte block the chips
hashed; its first 80 bytes must be the job header (hash, 4-byte value,
extranonce-1, zeros), bytes 80..83 the nonce (least significant first), the
rest zero, and its BLAKE2b-256 digest must have the job's target bits of
leading zeros (the smallest p with 2^p >= difficulty).
"""

import hashlib
import struct

import vblake
import wire
from server import Verdict

NAME = "ae"
NEEDS_TLS = False

HEADER_BYTES = 80
BLOCK_WORDS = 42
XNONCE1_BYTES = 4
XNONCE2_SIZE = 4
FIRST_POOL_REQUEST = 100


def make_job(rng):
    return {"prevhash": rng.randbytes(32).hex(), "nbits": rng.randbytes(4).hex()}


def notify_line(job):
    return wire.dump({"id": None, "method": "mining.notify",
                      "params": [str(job.job_id), job.fields["prevhash"], job.job_id,
                                 job.fields["nbits"], True]})


def difficulty_line(difficulty):
    return wire.dump({"id": None, "method": "mining.set_difficulty", "params": [difficulty]})


def job_line(job):
    # The difficulty goes first: the miner applies it from the next notify on.
    return difficulty_line(job.difficulty) + "\n" + notify_line(job)


def header(job, xnonce1):
    out = bytes.fromhex(job.fields["prevhash"]) + bytes.fromhex(job.fields["nbits"]) + xnonce1
    return out + bytes(HEADER_BYTES - len(out))


def on_connect(pool, conn):
    conn.state["xnonce1"] = [pool.rng.randbytes(XNONCE1_BYTES)]
    conn.state["requests"] = {}


def _reply(req_id, result, error):
    return wire.dump({"id": req_id, "result": result, "error": error})


def _sessions(pool):
    return pool.__dict__.setdefault("ae_sessions", {})


def handle_line(pool, conn, text):
    msg, error = wire.parse(text)
    if msg is None:
        return Verdict("malformed", "malformed JSON", error)
    if not isinstance(msg, dict):
        return Verdict("malformed", "invalid request", "not an object")
    method = msg.get("method")
    if method is None and msg.get("id") in conn.state["requests"]:
        asked = conn.state["requests"].pop(msg["id"])
        return Verdict("client reply", detail=asked)
    if not isinstance(method, str):
        return Verdict("malformed", "invalid request", "no method")
    handler = _HANDLERS.get(method)
    if handler is None:
        conn.send(_reply(msg.get("id"), None, [20, "unknown method", None]))
        return Verdict("unknown method", "unknown method", method[:100])
    return handler(pool, conn, msg, msg.get("id"))


def _subscribe(pool, conn, msg, req_id):
    params = msg.get("params")
    if not isinstance(params, list):
        conn.send(_reply(req_id, None, [20, "invalid params", None]))
        return Verdict("refused", "invalid params")
    if params and pool.__dict__.get("ae_subscribe_error"):
        conn.send(_reply(req_id, None, [20, "subscribe refused", None]))
        return Verdict("refused", "subscribe refused", "params %s" % wire.short(params))
    sessions = _sessions(pool)
    resumed = len(params) > 1 and params[1] in sessions
    if resumed:
        session = params[1]
        conn.state["xnonce1"] = [sessions[session]]
    else:
        session = pool.rng.randbytes(8).hex()
        sessions[session] = conn.state["xnonce1"][-1]
    conn.state["session"] = session
    conn.send(_reply(req_id, [["mining.notify", session], conn.state["xnonce1"][-1].hex(),
                              XNONCE2_SIZE], None))
    return Verdict("job request" if not resumed else "keepalive",
                   detail="resumed session" if resumed else "new session")


def _authorize(pool, conn, msg, req_id):
    params = msg.get("params")
    if not isinstance(params, list) or not params or not isinstance(params[0], str) \
            or not params[0]:
        conn.send(_reply(req_id, False, [24, "invalid user", None]))
        return Verdict("refused", "invalid user")
    if pool.refuse_logins:
        conn.send(_reply(req_id, False, [24, "login refused", None]))
        return Verdict("login refused", "login refused")
    conn.worker = params[0]
    conn.subscribed = True
    conn.send(_reply(req_id, True, None))
    job = pool.current_job
    conn.send(job_line(job), kind="job", job_id=job.job_id)
    return Verdict("login")


def _extranonce_subscribe(pool, conn, msg, req_id):
    conn.send(_reply(req_id, True, None))
    return Verdict("keepalive", detail="extranonce subscription")


def _words(value):
    if not isinstance(value, list) or len(value) != BLOCK_WORDS:
        return None
    if not all(wire.is_int(w) and -2**31 <= w < 2**31 for w in value):
        return None
    return struct.pack("<%di" % BLOCK_WORDS, *value)


def _submit(pool, conn, msg, req_id):
    params = msg.get("params")
    job_text = params[1] if isinstance(params, list) and len(params) > 1 else None

    def reject(reason, detail=None):
        conn.send(_reply(req_id, False, [23, reason, None]))
        return Verdict("rejected", reason, detail, job_text, share=True)

    if conn.worker is None:
        return reject("not logged in")
    if not wire.is_int(req_id) or req_id < 4:
        return reject("invalid id", "id must be an integer of 4 or more")
    if not isinstance(params, list) or len(params) != 4:
        return reject("invalid params", "params must be [user, job id, nonce, words]")
    if params[0] != conn.worker:
        return reject("wrong user")
    if not isinstance(job_text, str) or not job_text.isdigit() or len(job_text) > 10:
        return reject("invalid job id")
    nonce = params[2]
    if not isinstance(nonce, str) or len(nonce) != 8:
        return reject("invalid nonce", "nonce must be 8 hex digits")
    try:
        nonce_value = int(nonce, 16)
    except ValueError:
        return reject("invalid nonce", "nonce must be 8 hex digits")
    block = _words(params[3])
    if block is None:
        return reject("invalid result", "42 signed 32-bit words expected")
    job, why = pool.find_job(int(job_text))
    if job is None:
        return reject(why)
    if not any(block[:HEADER_BYTES] == header(job, x) for x in conn.state["xnonce1"]):
        return reject("wrong header")
    if block[HEADER_BYTES:HEADER_BYTES + 4] != nonce_value.to_bytes(4, "little"):
        return reject("nonce does not match the block")
    if any(block[HEADER_BYTES + 4:]):
        return reject("wrong block tail")
    depth = vblake.leading_zero_bits(hashlib.blake2b(block, digest_size=32).digest())
    need = vblake.target_bits(job.difficulty)
    if depth < need:
        return reject("low difficulty share", "%d zero bits, target %d" % (depth, need))
    if pool.forced_rejection():
        return reject(pool.forced_rejection())
    if not pool.claim_share(job, (nonce_value, block)):
        return reject("duplicate share")
    conn.send(_reply(req_id, True, None))
    return Verdict("accepted", detail="%d zero bits" % depth, job_id=job.job_id, share=True)


_HANDLERS = {
    "mining.subscribe": _subscribe,
    "mining.authorize": _authorize,
    "mining.extranonce.subscribe": _extranonce_subscribe,
    "mining.submit": _submit,
}


# ---- Control commands: the pool's own requests -----------------------------------------

def _request(pool, method, params, expect_reply=True):
    """Sends one pool request to every logged-in miner; returns "ok"."""
    pool.__dict__.setdefault("ae_next_request", FIRST_POOL_REQUEST)
    for conn in list(pool.connections.values()):
        if not conn.subscribed:
            continue
        req_id = pool.ae_next_request
        pool.ae_next_request += 1
        if expect_reply:
            conn.state["requests"][req_id] = method
        conn.send(wire.dump({"id": req_id, "method": method, "params": params}),
                  kind="request")
    return "ok"


def ping(pool, args):
    if args:
        raise ValueError("usage: ping")
    return _request(pool, "mining.ping", [])


def client_request(pool, args):
    if len(args) < 1:
        raise ValueError("usage: client-request METHOD [TEXT]")
    return _request(pool, args[0], [" ".join(args[1:])] if len(args) > 1 else [])


def reconnect(pool, args):
    if len(args) != 2:
        raise ValueError("usage: reconnect HOST PORT")
    return _request(pool, "client.reconnect", [args[0], args[1], 0], expect_reply=False)


def set_extranonce(pool, args):
    if len(args) != 2 or not args[1].isdigit():
        raise ValueError("usage: set-extranonce HEX SIZE")
    try:
        xnonce1 = bytes.fromhex(args[0])
    except ValueError:
        raise ValueError("usage: set-extranonce HEX SIZE") from None
    for conn in list(pool.connections.values()):
        if conn.subscribed:
            conn.state["xnonce1"].append(xnonce1)
    return _request(pool, "mining.set_extranonce", [args[0], int(args[1])], expect_reply=False)


def set_difficulty(pool, args):
    """Changes the difficulty now; the miner applies it from the next job."""
    if len(args) != 1 or not args[0].isdigit():
        raise ValueError("usage: set-difficulty N")
    pool.set_difficulty(int(args[0]))
    return _request(pool, "mining.set_difficulty", [int(args[0])], expect_reply=False)


def subscribe_error(pool, args):
    if args not in (["on"], ["off"]):
        raise ValueError("usage: subscribe-error on|off")
    pool.ae_subscribe_error = args == ["on"]
    return "ok"


CONTROL = {
    "ping": ("ping", ping),
    "client-request": ("client-request METHOD [TEXT]", client_request),
    "reconnect": ("reconnect HOST PORT", reconnect),
    "set-extranonce": ("set-extranonce HEX SIZE", set_extranonce),
    "set-difficulty": ("set-difficulty N", set_difficulty),
    "subscribe-error": ("subscribe-error on|off", subscribe_error),
}


def redact(text):
    """The line as the event log may keep it: an authorize's password hidden."""
    msg, _ = wire.parse(text)
    if isinstance(msg, dict) and msg.get("method") == "mining.authorize":
        return wire.hidden(msg, ["params", 1]) or text
    return text
