"""The metrics endpoint of a daemon mining grin29 on the emulated board,
scraped by a real Prometheus server: the figures Prometheus stores against
what the test pool and the emulator report, the exposition through
promtool, the shipped alert rules, and the bad input HTTP clients can send."""
import json
import pathlib
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

from apictl import free_port
from conftest import BUILD_DIR, build_sanitizers
from daemonctl import Daemon, start_board, wait_until
from poolctl import SOURCE_DIR, PoolProcess
from runner import die_with_test, scaled

RULES_DIR = SOURCE_DIR / "dist" / "prometheus"
# Clients are told apart by their loopback source address: the allow list
# takes 127.0.0.0/29, so 127.0.0.9 is outside it; the slow and flooding
# clients come from addresses of their own, so that the per-address
# connection limit they run into leaves the scrapes from 127.0.0.1 alone.
ALLOW = "127.0.0.0/29"
OUTSIDE, SLOW, FLOOD = "127.0.0.9", "127.0.0.2", "127.0.0.3"


def http(port, request, source="127.0.0.1", timeout=30):
    """One raw request; the bytes the server sent before it closed (b"" for
    a connection closed or reset unanswered)."""
    with socket.socket() as s:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        data = b""
        try:
            s.sendall(request)
            while chunk := s.recv(65536):
                data += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass  # closed by the server before it took or answered everything
        return data


def get(path, method="GET", headers=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: miner\r\nConnection: close\r\n{headers}\r\n"
            .encode())


def scrape(port):
    reply = http(port, get("/metrics"))
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), reply[:200]
    return head.decode(), body.decode()


class Prometheus:
    """The Debian package's server, scraping one target every second."""

    def __init__(self, directory, target):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        config = self.dir / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: talvern\n    scrape_timeout: 1s\n"
            f"    static_configs:\n      - targets: ['{target}']\n")
        with open(self.dir / "prometheus.log", "w") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir / 'data'}",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_test)
        wait_until(self.ready, scaled(120), lambda: "prometheus not ready: " +
                   (self.dir / "prometheus.log").read_text()[-2000:])

    def ready(self):
        assert self.proc.poll() is None, (self.dir / "prometheus.log").read_text()[-2000:]
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, expr):
        """The instant vector of expr as {labels-without-name: value}."""
        url = (f"http://127.0.0.1:{self.port}/api/v1/query?" +
               urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=10) as r:
            doc = json.load(r)
        assert doc["status"] == "success", doc
        return {tuple(sorted((k, v) for k, v in s["metric"].items() if k != "__name__")):
                float(s["value"][1]) for s in doc["data"]["result"]}

    def value(self, expr):
        """The single value of expr, or None while it has none."""
        result = self.query(expr)
        return next(iter(result.values())) if len(result) == 1 else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def mining(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("metrics")
    port = free_port()
    sim = start_board(tmp / "board")
    pool = daemon = prom = None
    try:
        pool = PoolProcess(tmp / "pool", "--interval", "5", "--seed", "5",
                           control=tmp / "pool.sock").start()
        daemon = Daemon(sim, tmp, "-a", "grin29", "-o", pool.url, "-u", "metrics-worker", "-p",
                        "x", "--api-bind", "0", "--metrics-bind", f"127.0.0.1:{port}",
                        "--metrics-allow", ALLOW, "--no-color")
        daemon.wait_output(f"Metrics: serving /metrics on 127.0.0.1:{port} for the allow list",
                           scaled(180))
        pool.wait_console("accepted share", timeout=scaled(150))
        prom = Prometheus(tmp / "prometheus", f"127.0.0.1:{port}")
        yield sim, pool, daemon, prom, port
    finally:
        for part in (prom, daemon, pool, sim):
            if part:
                part.stop()


def test_prometheus_stores_the_chip_temperatures_the_emulator_reports(mining):
    sim, _, _, prom, _ = mining
    # Pinned temperatures: board (the first sensor position) and die.
    pinned = {(0, 1): (44.5, 61.25), (1, 3): (52.75, 70.5)}
    for (link, chip), (board, die) in pinned.items():
        assert sim.command(f"temp {link} {chip} {board} {die}")["ok"]
    for (link, chip), (board, die) in pinned.items():
        for sensor, degrees in (("local", board), ("remote", die)):
            expr = (f'talvern_chip_temperature_celsius{{chain="{link}",chip="{chip}",'
                    f'sensor="{sensor}"}}')
            wait_until(lambda: (v := prom.value(expr)) is not None and abs(v - degrees) < 0.01,
                       scaled(60), lambda: f"{expr} = {prom.query(expr)}, emulator {degrees}")


def test_prometheus_stores_the_accepted_shares_the_pool_counted(mining):
    _, pool, daemon, prom, _ = mining
    # The pool stops accepting, so that its count and the daemon's settle.
    assert pool.control("reject-shares low-difficulty") == "ok"
    try:
        def settled():
            accepted = json.loads(pool.control("stats"))["accepted"]
            return accepted > 0 and prom.value(
                "sum(talvern_pool_shares_accepted_total)") == accepted
        wait_until(settled, scaled(90), lambda: (
            f"pool {pool.control('stats')}, prometheus "
            f"{prom.query('talvern_pool_shares_accepted_total')}"))
        wait_until(lambda: (prom.value("sum(talvern_pool_shares_rejected_total)") or 0) > 0,
                   scaled(90), "no rejected share reached prometheus")
    finally:
        assert pool.control("reject-shares off") == "ok"
    assert prom.value('talvern_pool_up{pool="0"}') == 1
    assert prom.value('talvern_pool_active{pool="0"}') == 1
    assert prom.value('talvern_pool_connections_total{pool="0"}') >= 1
    assert prom.value("sum(talvern_chain_nonces_total)") > 0
    assert prom.value("count(talvern_chain_chips_alive == 4)") == 2
    assert prom.value("count(talvern_fan_speed_rpm > 0)") == 2
    assert daemon.proc.poll() is None


def test_promtool_passes_a_scrape(mining):
    port = mining[4]
    head, body = scrape(port)
    assert "Content-Type: text/plain; version=0.0.4" in head
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    for family in ("talvern_build_info", "talvern_uptime_seconds", "process_resident_memory_bytes",
                   "process_cpu_seconds_total", "process_open_fds", "process_threads"):
        assert f"# TYPE {family} " in body, family
    assert 'algorithm="grin29"' in body


def test_shipped_alert_rules_check_and_pass_their_tests():
    for args in (["check", "rules", "talvern-alerts.yml"],
                 ["test", "rules", "talvern-alerts.test.yml"],
                 ["check", "config", "--syntax-only", "prometheus.yml"]):
        run = subprocess.run(["promtool", *args], cwd=RULES_DIR, capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, (args, run.stdout, run.stderr)


BAD_REQUESTS = [
    # (request, the status line's start; None: a 4xx status or closed unanswered)
    (get("/"), b"HTTP/1.1 404 "),
    (get("/../metrics"), b"HTTP/1.1 404 "),
    (get("/metrics/../metrics"), b"HTTP/1.1 404 "),
    (get("/%6detrics"), b"HTTP/1.1 404 "),
    (get("/metrics%00"), b"HTTP/1.1 404 "),
    (b"GET /metr\0ics HTTP/1.1\r\nHost: x\r\n\r\n", None),
    (get("/metrics", "POST", "Content-Length: 2\r\n") + b"{}", b"HTTP/1.1 405 "),
    (get("/metrics", "PUT", "Content-Length: 0\r\n"), b"HTTP/1.1 405 "),
    (get("/metrics", "DELETE"), b"HTTP/1.1 405 "),
    (get("/metrics", "OPTIONS"), b"HTTP/1.1 405 "),
    (get("/metrics", "GET", "Content-Length: 3\r\n") + b"abc", b"HTTP/1.1 413 "),
    (get("/metrics", "GET", "X-Pad: " + "a" * 9000 + "\r\n"), b"HTTP/1.1 431 "),
    (get("/metrics?" + "a" * 9000), b"HTTP/1.1 4"),
    (get("/metrics", "GET", "X-Pad: " + "a" * 200000 + "\r\n"), None),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64) + b"\r\n\r\n", None),
]


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def test_bad_input_gets_a_clear_answer_and_the_daemon_mines_on(mining):
    _, pool, daemon, _, port = mining
    scrape(port)
    rss_before = rss_kib(daemon.proc.pid)
    accepted_before = pool.count("accepted share")

    for _ in range(3):  # repeated, so that a leak would show in the memory
        for request, status in BAD_REQUESTS:
            reply = http(port, request)
            if status is None:
                assert reply == b"" or reply.startswith(b"HTTP/1.1 4"), (request[:60], reply[:200])
            else:
                assert reply.startswith(status), (request[:60], reply[:200])
            if reply.startswith(b"HTTP/1.1 405 "):
                assert b"Allow: GET, HEAD" in reply
    # HEAD: the head of the exposition without its body.
    head = http(port, get("/metrics", "HEAD"))
    assert head.startswith(b"HTTP/1.1 200 ") and head.endswith(b"\r\n\r\n"), head[-100:]

    # Outside the allow list: closed without a reply.
    assert http(port, get("/metrics"), source=OUTSIDE) == b""

    # Slow clients that never finish their request line hold no scrape up
    # and are closed by the server's time-out.
    slow = []
    for _ in range(40):
        s = socket.socket()
        s.bind((SLOW, 0))
        s.settimeout(scaled(60))
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /metr")
        slow.append(s)
    scrape(port)

    # A flood of 500 connections at once, each asking for the metrics: each
    # gets the exposition or is closed, none hangs.
    flood = []
    for _ in range(500):
        s = socket.socket()
        s.bind((FLOOD, 0))
        s.settimeout(scaled(60))
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(get("/metrics"))
        except OSError:
            pass  # refused, reset or closed: what a flood may get
        flood.append(s)
    answered = 0
    for s in flood:
        try:
            data = s.recv(64)
        except OSError:
            data = b""
        assert data == b"" or data.startswith(b"HTTP/1.1 200 "), data
        answered += bool(data)
        s.close()
    assert answered >= 1
    scrape(port)

    for s in slow:
        try:
            data = s.recv(64)
        except ConnectionResetError:
            data = b""
        assert data == b"" or data.startswith(b"HTTP/1.1 4"), data
        s.close()

    # The daemon mines on, and the bad input cost it no memory it kept.
    pool.wait_console("accepted share", timeout=scaled(120), count=accepted_before + 1)
    assert daemon.proc.poll() is None
    scrape(port)
    if not build_sanitizers():
        assert rss_kib(daemon.proc.pid) - rss_before < 16 * 1024


BAD_BINDS = [
    ("bogus", "invalid metrics port -- 'bogus'"),
    ("", "invalid metrics port -- ''"),
    ("70000", "invalid metrics port -- '70000'"),
    ("-1", "invalid metrics port -- '-1'"),
    ("127.0.0.1:", "invalid metrics port -- '127.0.0.1:'"),
    ("1.2.3:9101", "invalid metrics address -- '1.2.3:9101'"),
    ("miner.example:9101", "invalid metrics address -- 'miner.example:9101'"),
    ("[::1:9101", "invalid metrics address -- '[::1:9101'"),
]


def test_a_malformed_metrics_bind_is_an_option_error(run_talvern, tmp_path):
    hint = "Try `TALVERN_MINER --help' for more information."
    for value, message in BAD_BINDS:
        done = run_talvern("-o", "stratum+tcp://127.0.0.1:3333", "--metrics-bind", value)
        assert done.returncode == 1, (value, done.stderr)
        assert message in done.stderr and hint in done.stderr, (value, done.stderr)
    config = tmp_path / "talvern.conf"
    config.write_text(json.dumps({"url": "stratum+tcp://127.0.0.1:3333", "metrics-bind": "x:1"}))
    done = run_talvern("-c", config)
    assert done.returncode == 1 and "invalid metrics address -- 'x:1'" in done.stderr, done.stderr
