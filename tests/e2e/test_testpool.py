"""The test pool (tools/testpool) as an operator and a test meet it."""
import json
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import pathlib

import pytest

from conftest import SOURCE_DIR
from runner import die_with_test

TESTPOOL = SOURCE_DIR / "tools" / "testpool" / "testpool.py"
WAIT = 10  # bound for anything the pool does at once; never reached when it works

# The daemon's grin29 requests, byte for byte (its transport appends one "\n").
LOGIN = ('{"id": "0", "jsonrpc": "2.0", "method": "login", "params": '
         '{"login": "%s", "pass": "%s", "agent": "Kestrel/1.0.0"}}')
GETJOBTEMPLATE = '{"id": "0", "jsonrpc": "2.0", "method": "getjobtemplate", "params": null}'
SUBMIT = ('{"id":"0","jsonrpc":"2.0","method":"submit","params":{"edge_bits":%d,"height": %d,'
          '"job_id":%s,"nonce":%d,"pow":[%s]}}\r\n')


def submit_line(job_id, height, nonce, pow_edges, edge_bits=29):
    return SUBMIT % (edge_bits, height, job_id, nonce, ",".join("%d" % e for e in pow_edges))


def edges(start=1000, step=7, count=42):
    return [start + i * step for i in range(count)]


class Client:
    """A miner's socket: one line out, one line in."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.buf = b""

    def send(self, text):
        self.sock.sendall(text.encode() + b"\n")

    def line(self):
        """The next line without its newline, or None when the pool closed."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def msg(self):
        line = self.line()
        assert line is not None, "pool closed the connection"
        return json.loads(line)

    def request(self, text):
        self.send(text)
        return self.msg()

    def login(self, worker="alice", password="x"):
        reply = self.request(LOGIN % (worker, password))
        assert reply["result"] == "ok", reply
        return reply

    def job(self):
        return self.request(GETJOBTEMPLATE)["result"]

    def closed(self):
        return self.line() is None

    def close(self):
        self.sock.close()


class Pool:
    """One pool process started as an operator would start it."""

    def __init__(self, tmp_path, args):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tp"))  # short: Unix socket paths
        self.control_path = self.dir / "control"
        self.log_path = tmp_path / "pool.jsonl"
        self.err_path = tmp_path / "pool.err"
        self.clients = []
        self.proc = None
        self.out = queue.Queue()
        try:
            with open(self.err_path, "w") as err:
                self.proc = subprocess.Popen(
                    [sys.executable, str(TESTPOOL), "--port", "0", "--interval", "0",
                     "--seed", "1", "--log", str(self.log_path),
                     "--control", str(self.control_path), *args],
                    stdout=subprocess.PIPE, stderr=err, text=True, preexec_fn=die_with_test)
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
            first = self.next_line()
            assert first.startswith("testpool listening on "), first
            host, port = first.rsplit(" ", 1)[1].rsplit(":", 1)
            self.address = (host, int(port))
        except BaseException:
            self.cleanup()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.out.put(line.rstrip("\n"))
        self.out.put(None)

    def next_line(self):
        line = self.out.get(timeout=WAIT)
        if line is None:
            pytest.fail("pool ended: %s" % self.err_path.read_text())
        return line

    def wait_for(self, text):
        """The next console line containing text."""
        while True:
            line = self.next_line()
            if text in line:
                return line

    def connect(self, wrap=None):
        sock = socket.create_connection(self.address, timeout=WAIT)
        if wrap is not None:
            sock = wrap(sock)
        client = Client(sock)
        self.clients.append(client)
        return client

    def control(self, command):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(WAIT)
            s.connect(str(self.control_path))
            s.sendall(command.encode() + b"\n")
            return s.makefile().readline().rstrip("\n")

    def log(self, event=None):
        records = [json.loads(line) for line in self.log_path.read_text().splitlines()]
        return [r for r in records if event is None or r["event"] == event]

    def wait_log(self, count, event="recv"):
        """The first count records of an event, once the pool has written them."""
        deadline = time.monotonic() + WAIT
        while True:
            records = self.log(event)
            if len(records) >= count or time.monotonic() > deadline:
                return records
            time.sleep(0.02)

    def stop(self, sig=signal.SIGTERM):
        """Signals the pool; returns its exit status and the rest of its console."""
        self.proc.send_signal(sig)
        rc = self.proc.wait(timeout=WAIT)
        rest = []
        while (line := self.out.get(timeout=WAIT)) is not None:
            rest.append(line)
        return rc, rest

    def cleanup(self):
        for client in self.clients:
            client.close()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.reader.join(timeout=WAIT)  # it ends at the pool's end of output
            self.proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def start_pool(tmp_path):
    pools = []

    def start(*args):
        work = tmp_path / ("pool%d" % len(pools))
        work.mkdir()
        pool = Pool(work, list(args))
        pools.append(pool)
        return pool

    yield start
    for pool in pools:
        pool.cleanup()


@pytest.fixture(scope="module")
def shared_pool(tmp_path_factory):
    pool = Pool(tmp_path_factory.mktemp("shared"), [])
    yield pool
    pool.cleanup()


def test_login_and_job_template(start_pool):
    pool = start_pool("--difficulty", "7", "--height", "500")
    c = pool.connect()
    assert c.request(LOGIN % ("alice", "x")) == {
        "id": "0", "jsonrpc": "2.0", "method": "login", "result": "ok", "error": None}
    reply = c.request(GETJOBTEMPLATE)
    assert {k: reply[k] for k in ("id", "jsonrpc", "method", "error")} == {
        "id": "0", "jsonrpc": "2.0", "method": "getjobtemplate", "error": None}
    job = reply["result"]
    assert (job["job_id"], job["height"], job["difficulty"]) == (1, 500, 7)
    assert len(job["pre_pow"]) == 476 and bytes.fromhex(job["pre_pow"]).hex() == job["pre_pow"]
    pool.wait_for("login conn 1 worker alice")


def test_jobs_are_pushed_at_the_interval(start_pool):
    pool = start_pool("--interval", "0.05")
    c = pool.connect()
    c.login()
    pushed = [c.msg(), c.msg()]
    for msg in pushed:
        assert (msg["method"], msg["jsonrpc"]) == ("job", "2.0")
        assert set(msg["params"]) == {"job_id", "height", "pre_pow", "difficulty"}
    first, second = (m["params"] for m in pushed)
    assert second["job_id"] == first["job_id"] + 1
    assert second["height"] == first["height"] + 1
    assert second["pre_pow"] != first["pre_pow"]


def test_seed_makes_jobs_repeatable(start_pool):
    def first_job(seed):
        c = start_pool("--seed", seed).connect()
        c.login()
        return c.job()["pre_pow"]

    assert first_job("5") == first_job("5") != first_job("6")


def test_good_share_is_accepted(start_pool):
    pool = start_pool()
    c = pool.connect()
    c.login("bob")
    job = c.job()
    reply = c.request(submit_line(job["job_id"], job["height"], 12345, edges()))
    assert reply == {"id": "0", "jsonrpc": "2.0", "method": "submit", "result": True,
                     "error": None}
    assert pool.wait_for("accepted share") == "accepted share job 1 worker bob conn 1"
    assert pool.control("new-job") == "ok"
    job2 = c.msg()["params"]
    # The previous job still takes shares while it is in the window.
    assert c.request(submit_line(job["job_id"], job["height"], 1, edges()))["result"] is True
    assert c.request(submit_line(job2["job_id"], job2["height"], 1, edges()))["result"] is True


def _replace(line, old, new):
    assert old in line
    return line.replace(old, new, 1)


# Each case: what to send, given the current job; the reason the pool gives.
BAD_SHARES = {
    "unknown job": (lambda j: submit_line(99, j["height"], 1, edges()), "unknown job"),
    "41 edges": (lambda j: submit_line(j["job_id"], j["height"], 2, edges(count=41)),
                 "wrong edge count"),
    "43 edges": (lambda j: submit_line(j["job_id"], j["height"], 3, edges(count=43)),
                 "wrong edge count"),
    "unsorted": (lambda j: submit_line(j["job_id"], j["height"], 4, edges()[::-1]),
                 "edges not ascending"),
    "repeated edge": (lambda j: submit_line(j["job_id"], j["height"], 5, sorted(edges()[:41] * 2)[:42]),
                      "edges not distinct"),
    "edge 2^29": (lambda j: submit_line(j["job_id"], j["height"], 6, edges()[:41] + [1 << 29]),
                  "edge out of range"),
    "negative edge": (lambda j: submit_line(j["job_id"], j["height"], 7, [-1] + edges()[1:]),
                      "edge out of range"),
    "edge_bits 31": (lambda j: submit_line(j["job_id"], j["height"], 8, edges(), edge_bits=31),
                     "wrong edge_bits"),
    "wrong height": (lambda j: submit_line(j["job_id"], j["height"] + 1, 9, edges()),
                     "wrong height"),
    "nonce 2^64": (lambda j: submit_line(j["job_id"], j["height"], 1 << 64, edges()),
                   "invalid nonce"),
    "job id as text": (lambda j: submit_line('"%d"' % j["job_id"], j["height"], 10, edges()),
                       "invalid job_id"),
    "pow not numbers": (lambda j: _replace(submit_line(j["job_id"], j["height"], 11, edges()),
                                           '"pow":[1000', '"pow":["1000"'), "invalid pow"),
    "no jsonrpc": (lambda j: _replace(submit_line(j["job_id"], j["height"], 12, edges()),
                                      '"jsonrpc":"2.0",', ""), "invalid jsonrpc"),
}


@pytest.mark.parametrize("case", BAD_SHARES)
def test_bad_share_is_rejected_with_its_reason(shared_pool, case):
    make, reason = BAD_SHARES[case]
    c = shared_pool.connect()
    c.login("carol")
    reply = c.request(make(c.job()))
    assert reply == {"id": "0", "jsonrpc": "2.0", "method": "submit", "result": None,
                     "error": reason}
    line = shared_pool.wait_for(" worker carol ")
    assert line.startswith("rejected share job ")
    assert (": %s" % reason) in line


def test_duplicate_and_stale_shares_are_rejected(start_pool):
    pool = start_pool("--keep-jobs", "2")
    c = pool.connect()
    c.login()
    job = c.job()
    share = submit_line(job["job_id"], job["height"], 77, edges())
    assert c.request(share)["result"] is True
    assert c.request(share)["error"] == "duplicate share"
    # Same job, another nonce: a different share.
    assert c.request(submit_line(job["job_id"], job["height"], 78, edges()))["result"] is True
    for _ in range(2):
        pool.control("new-job")
        c.msg()
    assert c.request(submit_line(job["job_id"], job["height"], 79, edges()))["error"] == \
        "stale job"


def test_requests_other_than_shares(shared_pool):
    c = shared_pool.connect()
    cases = [
        (GETJOBTEMPLATE, {"id": "0", "error": "not logged in", "result": None}),
        (submit_line(1, 1, 1, edges()), {"id": "0", "error": "not logged in", "result": None}),
        ('{"id": "0", "jsonrpc": "2.0", "method": "login", "params": {"pass": "x"}}',
         {"id": "0", "error": "invalid login", "result": None}),
        ('{"id": "0", "jsonrpc": "2.0", "method": "login", "params": ',
         {"id": None, "error": "malformed JSON", "result": None}),
        ('[1, 2]', {"id": None, "error": "invalid request", "result": None}),
        ('{"id": 5, "jsonrpc": "2.0", "method": "mine-harder"}',
         {"id": 5, "error": "unknown method", "result": None}),
        ('{"id": 6, "jsonrpc": "2.0", "method": "keepalive"}',
         {"id": 6, "error": None, "result": "ok"}),
    ]
    for line, expected in cases:
        reply = c.request(line)
        assert {k: reply[k] for k in expected} == expected, line


def test_overlong_line_from_a_miner_closes_its_connection(start_pool):
    pool = start_pool("--max-line", "1024")
    c = pool.connect()
    c.send("x" * 5000)
    assert c.closed()
    assert [r for r in pool.wait_log(1) if r["verdict"] == "line too long"]
    # The pool itself carries on.
    pool.connect().login()


def test_refused_login_closes_until_switched_off(start_pool):
    pool = start_pool("--refuse-logins")
    c = pool.connect()
    reply = c.request(LOGIN % ("dave", "x"))
    assert (reply["id"], reply["result"], reply["error"]) == ("0", None, "login refused")
    assert c.closed()
    pool.wait_for("login refused conn 1")
    assert pool.control("refuse-logins off") == "ok"
    pool.connect().login()
    assert pool.control("refuse-logins on") == "ok"
    assert pool.connect().request(LOGIN % ("dave", "x"))["error"] == "login refused"


@pytest.mark.parametrize("args, answered", [
    ([], 1),                                    # silenced through the control channel
    (["--silent-after-lines", "1"], 1),
    (["--silent-after-lines", "0"], 0),
    (["--silent-after-seconds", "0"], 0),
])
def test_silent_pool_answers_nothing_until_switched_off(start_pool, args, answered):
    pool = start_pool(*args)
    c = pool.connect()
    c.send(LOGIN % ("erin", "x"))
    if not args:
        assert c.msg()["result"] == "ok"
        assert pool.control("silent on") == "ok"
    for i in range(2, 4):
        c.send('{"id": %d, "jsonrpc": "2.0", "method": "keepalive"}' % i)
    ignored = [r for r in pool.wait_log(3) if r["verdict"] == "ignored"]
    assert len(ignored) == 3 - answered
    pool.control("new-job")  # a pushed job is held back as well
    assert pool.control("silent off") == "ok"
    c.send('{"id": 9, "jsonrpc": "2.0", "method": "keepalive"}')
    ids = []
    while not ids or ids[-1] != 9:
        ids.append(c.msg()["id"])
    assert ids == ["0"] * (answered if args else 0) + [9]


def test_drop_after_lines_and_on_command(start_pool):
    pool = start_pool("--drop-after-lines", "2")
    c = pool.connect()
    c.login()
    assert c.job()["job_id"] == 1
    assert c.closed()
    pool.wait_for("connection 1 closed: dropped after 2 lines")

    pool = start_pool()
    a, b = pool.connect(), pool.connect()
    a.login()
    b.login()
    assert pool.control("drop") == "ok"
    assert a.closed() and b.closed()
    # A share sent before the miner saw the end reaches the pool: it is
    # logged, so it can be counted, and never judged or answered. A miner
    # that keeps its end open is closed on after a grace.
    a.send(submit_line(1, 1, 7, edges()))
    a.close()
    gone = pool.wait_log(2, "disconnect")
    assert sorted(r["reason"] for r in gone) == ["dropped by control"] * 2, gone
    late = [r for r in pool.log("recv") if r["verdict"] == "unread at close"]
    assert [(r["conn"], '"submit"' in r["line"]) for r in late] == [(1, True)], late
    assert "accepted" not in {r["verdict"] for r in pool.log("recv")}


def test_malformed_and_oversized_lines(start_pool):
    pool = start_pool("--malformed-after-lines", "0", "--oversized-size", "100000")
    c = pool.connect()
    bad = c.line()
    assert bad.startswith('{"id":"Stratum","jsonrpc":"2.0","method":"job"')
    with pytest.raises(ValueError):
        json.loads(bad)
    c.send(LOGIN % ("frank", "x"))
    assert c.msg()["result"] == "ok"
    big = c.line()
    assert len(big) == 100000 and json.loads(big)["method"] == "noise"

    assert pool.control("malformed") == "ok"
    with pytest.raises(ValueError):
        json.loads(c.line())
    assert pool.control("oversized 3000000") == "ok"
    big = c.line()
    assert len(big) == 3000000 and json.loads(big)["id"] is None
    assert pool.control("oversized 10").startswith("error: size must be")
    # The connection still works after all that.
    assert c.job()["job_id"] == 1


def test_control_commands(start_pool):
    pool = start_pool()
    c = pool.connect()
    c.login()
    assert pool.control("difficulty 64") == "ok"
    assert pool.control("new-job") == "ok"
    pushed = c.msg()["params"]
    assert (pushed["job_id"], pushed["difficulty"]) == (2, 64)
    stats = json.loads(pool.control("stats"))
    assert (stats["connections"], stats["logins"], stats["jobs"], stats["difficulty"]) == \
        (1, 1, 2, 64)
    assert stats["job"] == {"job_id": 2, "height": 2, "difficulty": 64}
    for command, reply in [("bogus", "error: unknown command"),
                           ("silent maybe", "error: usage: silent on|off"),
                           ("difficulty -1", "error: usage: difficulty N"),
                           ("difficulty 9223372036854775808", "error: difficulty must be"),
                           ("drop now", "error: usage: drop"),
                           ("", "error: empty command")]:
        assert pool.control(command).startswith(reply), command


def test_event_log_and_summary_on_signal(start_pool):
    pool = start_pool()
    c = pool.connect()
    c.login("gina", "secret-pw")
    job = c.job()
    c.request(submit_line(job["job_id"], job["height"], 1, edges()))
    c.request(submit_line(job["job_id"], job["height"], 2, edges(count=41)))
    c.request("not json")
    pool.control("new-job")
    c.msg()

    recv = [r for r in pool.wait_log(7) if r["verdict"] != "blank"]
    assert [(r["verdict"], r.get("reason")) for r in recv] == [
        ("login", None), ("job request", None), ("accepted", None),
        ("rejected", "wrong edge count"), ("malformed", "malformed JSON")]
    assert recv[0]["line"] == LOGIN % ("gina", "********")
    assert recv[2]["line"].endswith("}}\r") and recv[2]["job_id"] == 1
    assert recv[3]["detail"] == "41 edges, not 42" and recv[3]["worker"] == "gina"
    assert len([r for r in pool.log("recv") if r["verdict"] == "blank"]) == 2
    assert [r["job_id"] for r in pool.log("job")] == [1, 2]
    assert [r["job_id"] for r in pool.log("send") if r["kind"] == "job"] == [1, 2]
    assert "secret-pw" not in pool.log_path.read_text()

    rc, rest = pool.stop()
    assert rc == 0
    assert "summary: connections 1, logins 1, refused logins 0, jobs 2, lines 5, malformed 1, " \
           "ignored 0, shares accepted 1, rejected 1" in rest
    assert "  rejected wrong edge count: 1" in rest
    summary = pool.log("summary")[0]
    assert (summary["accepted"], summary["rejected_by_reason"]) == (1, {"wrong edge count": 1})


@pytest.mark.parametrize("how", ["SIGINT", "--duration"])
def test_other_ways_to_stop(start_pool, how):
    pool = start_pool(*(["--duration", "0.2"] if how == "--duration" else []))
    if how == "SIGINT":
        rc, rest = pool.stop(signal.SIGINT)
    else:
        rc = pool.proc.wait(timeout=WAIT)
        rest = [pool.next_line() for _ in range(2)]
    assert rc == 0
    assert any(line.startswith("summary: connections 0,") for line in rest)
    assert not pool.control_path.exists()


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_tls_listener(start_pool, tmp_path):
    cert, key = tmp_path / "pool.crt", tmp_path / "pool.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True)
    pool = start_pool("--tls-cert", str(cert), "--tls-key", str(key))
    ctx = ssl.create_default_context(cafile=str(cert))
    c = pool.connect(lambda s: ctx.wrap_socket(s, server_hostname="localhost"))
    c.login()
    assert c.job()["job_id"] == 1


@pytest.mark.parametrize("args, status, message", [
    (["--tls-cert", "x.crt"], 2, "--tls-cert and --tls-key go together"),
    (["--oversized-size", "10"], 2, "must be 68 to"),
    (["--algo", "nope"], 2, "invalid choice"),
    (["--interval", "-1"], 2, "must be a number of seconds"),
    (["--tls-cert", "/nonexistent.crt", "--tls-key", "/nonexistent.key"], 1, "testpool: "),
])
def test_bad_start_exits_with_a_message(args, status, message):
    r = subprocess.run([sys.executable, str(TESTPOOL), *args], capture_output=True, text=True,
                       timeout=WAIT)
    assert r.returncode == status
    assert message in r.stderr
    assert "listening" not in r.stdout


def test_control_socket_path_is_not_overwritten(tmp_path):
    keep = tmp_path / "not-a-socket"
    keep.write_text("data")
    r = subprocess.run([sys.executable, str(TESTPOOL), "--control", str(keep)],
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 1 and "is not a socket" in r.stderr
    assert keep.read_text() == "data"
