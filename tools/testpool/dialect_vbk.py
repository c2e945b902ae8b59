"""vbk dialect: a command protocol over plain TCP; every value travels as
{"data": value, "type": name}.

The pool speaks first with CAPABILITIES; the miner sends MINING_AUTH and
MINING_SUBSCRIBE, gets MINING_JOB and MINING_MEMPOOL_UPDATE commands, and
submits with MINING_SUBMIT (request_id, job_id, nTime, nonce, extra_nonce).
Every share is verified: the 64-byte block header is rebuilt from the job,
the submitted time stamp and nonce, hashed with vBlake, and its leading zero
bits are held against the job's mining target.
"""

import time

import vblake
import wire
from server import Verdict

NAME = "vbk"
NEEDS_TLS = False

HASH_BYTES = 24
CAPABILITY_FLAGS = "111111"
# How far ahead of the pool's clock a share's time stamp may be.
MAX_TIME_AHEAD = 600


def make_job(rng):
    return {
        "previous_block_hash": rng.randbytes(HASH_BYTES).hex(),
        "second_previous_block_hash": rng.randbytes(HASH_BYTES).hex(),
        "third_previous_block_hash": rng.randbytes(HASH_BYTES).hex(),
        "merkle_root": rng.randbytes(HASH_BYTES).hex(),
        "block_version": 2,
        "timestamp": wire.now(),
        "extra_nonce_start": rng.getrandbits(62),
    }


def _w(value, kind):
    return {"data": value, "type": kind}


def mining_target(job):
    bits = vblake.target_bits(job.difficulty)
    return (wire.target_prefix(bits) + b"\xff" * (HASH_BYTES - 8)).hex()


def job_line(job):
    f = job.fields
    return wire.dump({
        "command": "MINING_JOB",
        "job_id": _w(job.job_id, "JOB_ID"),
        "block_index": _w(job.height, "BLOCK_INDEX"),
        "block_version": _w(f["block_version"], "BLOCK_VERSION"),
        "previous_block_hash": _w(f["previous_block_hash"], "BLOCK_HASH"),
        "second_previous_block_hash": _w(f["second_previous_block_hash"], "BLOCK_HASH"),
        "third_previous_block_hash": _w(f["third_previous_block_hash"], "BLOCK_HASH"),
        "merkle_root": _w(f["merkle_root"], "MERKLE_ROOT"),
        "timestamp": _w(f["timestamp"], "TIMESTAMP"),
        "difficulty": _w(job.difficulty & 0xFFFFFFFF, "DIFFICULTY"),
        "mining_target": _w(mining_target(job), "TARGET"),
        "extra_nonce_start": _w(f["extra_nonce_start"], "EXTRA_NONCE"),
    })


def header(job, ntime, nonce):
    """The 64-byte block header the chips hashed for this job."""
    f = job.fields
    out = bytearray(64)
    out[0:4] = (job.height & 0xFFFFFFFF).to_bytes(4, "big")
    out[4:6] = (f["block_version"] & 0xFFFF).to_bytes(2, "big")
    out[6:18] = bytes.fromhex(f["previous_block_hash"])[12:24]
    out[18:27] = bytes.fromhex(f["second_previous_block_hash"])[15:24]
    out[27:36] = bytes.fromhex(f["third_previous_block_hash"])[15:24]
    out[36:52] = bytes.fromhex(f["merkle_root"])[:16]
    out[52:56] = (ntime & 0xFFFFFFFF).to_bytes(4, "big")
    out[56:60] = (job.difficulty & 0xFFFFFFFF).to_bytes(4, "big")
    out[60:64] = (nonce & 0xFFFFFFFF).to_bytes(4, "big")
    return bytes(out)


def on_connect(pool, conn):
    """The pool speaks first: its capabilities."""
    conn.send(wire.dump({"command": "CAPABILITIES",
                         "capabilities": _w(CAPABILITY_FLAGS, "BITFLAG")}), kind="capabilities")


def _data(msg, name):
    field = msg.get(name)
    return field.get("data") if isinstance(field, dict) else None


def handle_line(pool, conn, text):
    msg, error = wire.parse(text)
    if msg is None:
        return Verdict("malformed", "malformed JSON", error)
    if not isinstance(msg, dict) or not isinstance(msg.get("command"), str):
        return Verdict("malformed", "invalid request", "no command")
    handler = _HANDLERS.get(msg["command"])
    if handler is None:
        return Verdict("unknown method", "unknown command", msg["command"][:100])
    return handler(pool, conn, msg)


def _auth(pool, conn, msg):
    user = _data(msg, "username")
    request_id = _data(msg, "request_id")
    if not isinstance(user, str) or not user:
        conn.send(wire.dump({"command": "MINING_AUTH_FAILURE", "reason": "invalid username"}))
        return Verdict("refused", "invalid username")
    if pool.refuse_logins:
        conn.send(wire.dump({"command": "MINING_AUTH_FAILURE", "reason": "login refused"}))
        return Verdict("login refused", "login refused")
    conn.worker = user
    conn.send(wire.dump({"command": "MINING_AUTH_SUCCESS",
                         "request_id": _w(request_id, "REQUEST_ID")}))
    return Verdict("login")


def _subscribe(pool, conn, msg):
    if conn.worker is None:
        conn.send(wire.dump({"command": "MINING_SUBSCRIBE_FAILURE", "reason": "not logged in"}))
        return Verdict("refused", "not logged in")
    conn.subscribed = True
    conn.send(wire.dump({"command": "MINING_SUBSCRIBE_SUCCESS",
                         "request_id": _w(_data(msg, "request_id"), "REQUEST_ID")}))
    job = pool.current_job
    conn.send(job_line(job), kind="job", job_id=job.job_id)
    return Verdict("job request", job_id=job.job_id)


def _submit(pool, conn, msg):
    request_id = _data(msg, "request_id")
    job_id = _data(msg, "job_id")

    def reject(reason, detail=None):
        conn.send(wire.dump({"command": "MINING_SUBMIT_FAILURE",
                             "request_id": _w(request_id, "REQUEST_ID"),
                             "reason": _w(reason, "REASON")}))
        return Verdict("rejected", reason, detail, job_id, share=True)

    if conn.worker is None:
        return reject("not logged in")
    values = {}
    for name in ("request_id", "job_id", "nTime", "nonce", "extra_nonce"):
        value = _data(msg, name)
        if not wire.is_int(value):
            return reject("invalid params", "%s must be a wrapped integer" % name)
        values[name] = value
    if not 0 <= values["nonce"] < 2**32:
        return reject("invalid nonce", "nonce %d" % values["nonce"])
    job, why = pool.find_job(job_id)
    if job is None:
        return reject(why)
    if values["extra_nonce"] != job.fields["extra_nonce_start"]:
        return reject("wrong extra_nonce", "%d, job has %d"
                      % (values["extra_nonce"], job.fields["extra_nonce_start"]))
    ntime = values["nTime"]
    if ntime < job.fields["timestamp"]:
        return reject("time-too-old", "nTime %d before the job's %d" % (ntime, job.fields["timestamp"]))
    if ntime > time.time() + MAX_TIME_AHEAD:
        return reject("time-too-new", "nTime %d" % ntime)
    depth = vblake.leading_zero_bits(vblake.vblake(header(job, ntime, values["nonce"])))
    need = vblake.target_bits(job.difficulty)
    if depth < need:
        return reject("low difficulty share", "%d zero bits, target %d" % (depth, need))
    if pool.forced_rejection():
        return reject(pool.forced_rejection())
    if not pool.claim_share(job, (ntime, values["nonce"])):
        return reject("duplicate share")
    conn.send(wire.dump({"command": "MINING_SUBMIT_SUCCESS",
                         "request_id": _w(request_id, "REQUEST_ID")}))
    return Verdict("accepted", detail="%d zero bits" % depth, job_id=job_id, share=True)


_HANDLERS = {
    "MINING_AUTH": _auth,
    "MINING_SUBSCRIBE": _subscribe,
    "MINING_SUBMIT": _submit,
}


def mempool_update(pool, args):
    """A new job that differs from the current one in its merkle root only,
    announced as MINING_MEMPOOL_UPDATE."""
    if args:
        raise ValueError("usage: mempool-update")
    base = pool.current_job
    fields = dict(base.fields)
    fields["merkle_root"] = pool.rng.randbytes(HASH_BYTES).hex()
    pool.last_job_id += 1
    job = type(base)(pool.last_job_id, base.height, base.difficulty, fields)
    pool.jobs[job.job_id] = job
    while len(pool.jobs) > pool.opts.keep_jobs:
        pool.jobs.popitem(last=False)
    pool.stats.jobs += 1
    pool.log.write("job", job_id=job.job_id, height=job.height, difficulty=job.difficulty,
                   fields=fields, update=True)
    line = wire.dump({"command": "MINING_MEMPOOL_UPDATE",
                      "job_id": _w(job.job_id, "JOB_ID"),
                      "new_merkle_root": _w(fields["merkle_root"], "MERKLE_ROOT")})
    for conn in list(pool.connections.values()):
        if conn.subscribed:
            conn.send(line, kind="job", job_id=job.job_id)
    return "ok"


CONTROL = {"mempool-update": ("mempool-update", mempool_update)}


def redact(text):
    """The line as the event log may keep it: a MINING_AUTH password hidden."""
    msg, _ = wire.parse(text)
    if isinstance(msg, dict) and msg.get("command") == "MINING_AUTH":
        return wire.hidden(msg, ["password", "data"]) or text
    return text
