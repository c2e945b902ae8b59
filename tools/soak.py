#!/usr/bin/env python3
"""A soak run: weeks of trouble compressed into SOAK_SECONDS on the emulated
board, with every answer accounted for, growth fitted, and a report.

Starts the emulator (timing on, all chains of the largest board model), two
test pools (the second is the fail-over), and the daemon with the monitor,
the API and the metrics endpoint on; a client polls the API and the metrics
every few seconds while the fault table below is played, scaled so that each
fault happens at least once in a short run and several times in an hour.
Writes DIR/report.txt and DIR/soak.png and exits 0 only when every check
passed.

    make soak SOAK_SECONDS=600
"""
import argparse
import collections
import ctypes
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from ports import free_port

HERE = pathlib.Path(__file__).resolve().parent.parent
TESTPOOL = HERE / "tools" / "testpool" / "testpool.py"

# The most chains one controller drives on the emulator's board models: the
# q5 board has 16 slots, but the controller's capability record takes four
# boards of one chain each (a fifth is "pluged but not added"); the q3 model's
# boards carry three chains on links the emulator does not wire. Four chips
# per chain is the hash board the daemon and the upgrade tool default to.
DEFAULT_CHAINS = 4
DEFAULT_CHIPS = 4
POLL_SECONDS = 3        # the API and metrics client's period
CHECKPOINT_SECONDS = 30  # accounting with in-flight allowances
# How long an answered share may take to be counted at a checkpoint: the
# answers of a pool that just dropped wait for the reconnect to be read.
INFLIGHT_SECONDS = 3
# Answers one run of reply bytes lost to a full receive FIFO may add or take
# away on a chain: the two frames it cuts (see account).
LOST_RUN_ANSWERS = 2
# Test timings (never the service's): short hardware pauses, a short
# fail-back window and watcher, fast thermal lags, a short protection window.
DAEMON_ENV = {"TALVERN_PAUSE_SCALE": "0.1", "TALVERN_POOL_STABLE_SECONDS": "5",
              "TALVERN_POOL_WATCH_SECONDS": "1", "TALVERN_PROTECT_WINDOW_SECONDS": "10"}
LAG_SCALE = "0.2"
RETRY_PAUSE = 2

# The fault table: one cycle of it is played SOAK_SECONDS // CYCLE_TARGET
# times (at least once). Each row: a name, its share of the cycle (weight),
# the commands that start it and those that end it. A target is "pool0",
# "pool1", "sim" or "daemon"; {L} and {C} are a chain and a chip picked with
# the seed. The first pool's outage is long enough for the fail-back window.
FAULTS = [
    # name                    weight  start                                     end
    ("pool 0 drops",             1, [("pool0", "drop")],                        []),
    ("pool 0 refuses logins",    2, [("pool0", "refuse-logins on"), ("pool0", "drop")],
                                                                                [("pool0", "refuse-logins off")]),
    ("pool 0 goes silent",       2, [("pool0", "silent on")],                   [("pool0", "silent off")]),
    ("pool 0 sends garbage",     1, [("pool0", "malformed")],                   []),
    ("pool 0 difficulty 4",      2, [("pool0", "difficulty 4"), ("pool0", "new-job")],
                                                                                [("pool0", "difficulty 1"), ("pool0", "new-job")]),
    ("pool 0 job every 0.2 s",   2, [("pool0", "burst on")],                    [("pool0", "burst off")]),
    ("pool 0 down, pool 1 on",   3, [("pool0", "down")],                        [("pool0", "up")]),
    ("chip dies",                2, [("sim", "chip {L} {C} dead")],             [("sim", "chip {L} {C} ok")]),
    ("link stalls",              1, [("sim", "stall {L} on")],                  [("sim", "stall {L} off")]),
    ("corrupt replies",          1, [("sim", "corrupt {L} {C} 20")],            [("sim", "corrupt {L} {C} 0")]),
    ("sensor dead",              2, [("sim", "sensor {L} {C} broken")],         [("sim", "sensor {L} {C} ok")]),
    ("fan stops",                2, [("sim", "fan 0 stopped")],                 [("sim", "fan 0 ok")]),
    ("room +15 C",               3, [("sim", "ambient 40")],                    [("sim", "ambient 25")]),
    ("SIGHUP",                   1, [("daemon", "hup")],                        []),
]
CYCLE_TARGET = 300  # seconds one cycle of the table aims at in a long run
FINAL_MARK = "chips quiet, final accounting"  # a mark in the picture, not a fault
RESTART_AT = 0.12   # the one SIGTERM and restart, as a fraction of the run:
                    # before the last three quarters, which the growth fit uses


_libc = ctypes.CDLL(None, use_errno=True)


def die_with_soak():
    """For Popen's preexec_fn: the program gets SIGTERM when the soak ends,
    however it ends, so no emulator, pool or daemon outlives it."""
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def say(text):
    print(f"soak {time.strftime('%H:%M:%S')}: {text}", flush=True)


def unix_line(path, line, timeout=10):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        s.sendall(line.encode() + b"\n")
        return s.makefile().readline().strip()


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.2)


class Pool:
    def __init__(self, directory, control, seed):
        self.dir, self.control_path, self.seed = directory, control, seed
        self.port = 0
        self.proc = None
        self.log = directory / "pool.jsonl"
        self.burst = None

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        console = self.dir / "console.log"
        seen = console.stat().st_size if console.exists() else 0
        out = open(console, "a")
        self.proc = subprocess.Popen(
            [sys.executable, str(TESTPOOL), "--port", str(self.port), "--interval", "10",
             "--seed", str(self.seed), "--log", str(self.log), "--control",
             str(self.control_path)], stdout=out, stderr=subprocess.STDOUT, preexec_fn=die_with_soak)
        out.close()
        # The console is appended to across restarts: the last line counts.
        ports = wait_for(lambda: re.findall(r"listening on .*:(\d+)",
                                            (self.dir / "console.log").read_text()[seen:]),
                         30, "the test pool")
        self.port = int(ports[-1])
        wait_for(lambda: os.path.exists(self.control_path), 30, "the pool's control socket")

    @property
    def url(self):
        return f"stratum+tcp://127.0.0.1:{self.port}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def command(self, line):
        if line == "down":
            self.stop()
            return "ok"
        if line == "up":
            self.start()
            return "ok"
        if line.startswith("burst"):
            if line.endswith("on"):
                stop = threading.Event()
                thread = threading.Thread(target=self._burst, args=(stop,), daemon=True)
                self.burst = (stop, thread)
                thread.start()
            elif self.burst:
                self.burst[0].set()
                self.burst[1].join()
                self.burst = None
            return "ok"
        if self.proc is None:
            return "ok (pool down)"
        return unix_line(self.control_path, line)

    def _burst(self, stop):
        # A new job every 0.2 s: the pace the fault asks for.
        while not stop.wait(0.2):
            try:
                unix_line(self.control_path, "new-job")
            except OSError:
                pass

    def events(self):
        if not self.log.exists():
            return []
        text = self.log.read_text()
        return [json.loads(l) for l in text[:text.rfind("\n") + 1].splitlines()]


def answered_verdicts(events):
    """The pool's verdicts on shares that it answered, in order. A pool logs
    its verdict on every share it reads, and the reply after it; a silent or
    closing connection sends no reply, and the miner cannot count a verdict
    it never heard. A verdict is answered when a reply on its connection
    follows it before the next line the pool reads there."""
    waiting, answered = {}, []
    for e in events:
        conn = e.get("conn")
        if e["event"] == "recv":
            waiting.pop(conn, None)
            if e.get("verdict") in ("accepted", "rejected"):
                waiting[conn] = e
        elif e["event"] == "send" and e.get("kind") == "reply" and conn in waiting:
            answered.append(waiting.pop(conn))
    return answered


def submissions(events):
    """The submissions among a pool's logged events, whatever their verdict."""
    return [e for e in events if e["event"] == "recv" and '"submit"' in e.get("line", "")]


class SimEvents:
    """Reads the emulator's frame timeline as it grows: per link, the work
    the host sent, the answers it read out and the runs of reply bytes a full
    receive FIFO lost, with their times."""

    def __init__(self, path):
        # event name -> link -> times
        self.path, self.offset = path, 0
        self.times = {"work": {}, "read": {}, "lost": {}}

    def update(self):
        if not self.path.exists():
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.offset += end
        for line in data[:end].splitlines():
            if not any(b'"%s"' % name.encode() in line for name in self.times):
                continue
            e = json.loads(line)
            if e.get("event") in self.times:
                self.times[e["event"]].setdefault(e["link"], []).append(e["t"])

    def _since(self, event, link, since):
        return sum(1 for t in self.times[event].get(link, []) if t >= since)

    def read_since(self, link, since):
        return self._since("read", link, since)

    def reads_by_phase(self, link, since, resets):
        """The answers read on a link since `since`, split in two: those read
        while its chips worked on this daemon life's work, and those read
        from a reset of its chips (the life's start, or a stop at one of
        the times in `resets`) up to the first work sent after it. The
        daemon drains the link after each such reset: what was on its way
        belongs to work from before it and is thrown away, except what the
        chain's receive thread happened to take first, which it counts."""
        works = sorted(self.times["work"].get(link, []))
        windows = [(start, next((w for w in works if w >= start), float("inf")))
                   for start in [since] + [t for t in resets if t >= since]]
        reads = [t for t in self.times["read"].get(link, []) if t >= since]
        drained = sum(1 for t in reads if any(a <= t < b for a, b in windows))
        return len(reads) - drained, drained

    def losses_since(self, link, since):
        return self._since("lost", link, since)


def metrics(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    body = data.split(b"\r\n\r\n", 1)[1].decode()
    out = {}
    for line in body.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def metric_by(values, prefix, label):
    """{label value: value} of the series named prefix."""
    out = {}
    for key, value in values.items():
        if key.startswith(prefix + "{"):
            m = re.search(label + r'="([^"]*)"', key)
            if m:
                out[m.group(1)] = out.get(m.group(1), 0) + value
    return out


def api(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(json.dumps({"command": command}).encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data.rstrip(b"\0").decode())


def proc_figures(pid):
    """RSS KiB, open fds, threads and CPU seconds of a process."""
    status = open(f"/proc/{pid}/status").read()
    rss = re.search(r"VmRSS:\s+(\d+)", status)
    if rss is None:  # it has ended and not been waited for yet: no memory left
        raise ProcessLookupError(f"process {pid} has ended")
    rss = int(rss.group(1))
    threads = int(re.search(r"Threads:\s+(\d+)", status).group(1))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return rss, fds, threads, cpu


class Soak:
    def __init__(self, args):
        self.args = args
        self.dir = args.dir
        self.rng = random.Random(args.seed)
        self.failures = []    # (time since start, text)
        self.samples = []     # dicts, one per poll
        self.marks = []       # (time since start, fault name)
        self.checks = {}      # check name -> list of failure texts
        self.allowed = []     # final mismatches within the lost bytes' allowance
        self.lock = threading.Lock()  # guards samples, failures and the daemon handle
        self.stop_poll = threading.Event()
        self.daemon = None
        self.daemon_start = 0.0
        self.lives = []       # wall-clock start of each daemon life
        short = pathlib.Path(tempfile.mkdtemp(prefix="soak"))  # Unix socket paths are short
        self.sockdir = short
        self.pools = [Pool(self.dir / f"pool{i}", short / f"p{i}", args.seed + i)
                      for i in range(2)]
        self.sim = None
        self.events = SimEvents(self.dir / "sim-events.jsonl")

    # ---- bring-up -------------------------------------------------------

    def start_sim(self):
        simdir = self.sockdir / "board"
        slots = ",".join(str(i) for i in range(self.args.chains))
        family = "q5"
        log = open(self.dir / "sim.log", "w")
        self.sim = subprocess.Popen(
            [str(self.args.build / "talvern-sim"), "--dir", str(simdir), "--family", family,
             "--slots", slots, "--chips", str(self.args.chips), "--seed", str(self.args.seed),
             "--timing", "on", "--lag-scale", LAG_SCALE, "--events",
             str(self.dir / "sim-events.jsonl")], stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_soak)
        log.close()
        wait_for(lambda: "ready" in (self.dir / "sim.log").read_text().split("\n"), 60,
                 "the emulator")
        self.sim_env = {}
        for line in (self.dir / "sim.log").read_text().splitlines():
            if line.startswith("export "):
                k, _, v = line[7:].partition("=")
                self.sim_env[k] = v.strip("'")
        self.sim_control = simdir / "control.sock"

    def simcmd(self, line):
        reply = json.loads(unix_line(self.sim_control, line))
        if not reply.get("ok"):
            raise RuntimeError(f"emulator refused {line!r}: {reply}")
        return reply

    def start_daemon(self):
        self.api_port, self.metrics_port = free_port(), free_port()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.dir),
               **self.sim_env, **DAEMON_ENV}
        args = [str(self.args.build / "talvern"), "-a", "grin29"]
        for i, pool in enumerate(self.pools):
            args += ["-o", pool.url, "-u", f"soak{i}", "-p", "x"]
        args += ["--retry-pause", str(RETRY_PAUSE), "--api-bind", str(self.api_port),
                 "--metrics-bind", f"127.0.0.1:{self.metrics_port}", "--no-color"]
        life = len(self.lives)
        self.log_path = self.dir / f"talvern-{life}.log"
        with open(self.log_path, "w") as out:
            proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env,
                                    preexec_fn=die_with_soak)
        started = time.time()
        wait_for(lambda: proc.poll() is not None or self._api_up(), 300, "the daemon's API")
        if proc.poll() is not None:
            raise RuntimeError(f"daemon ended with {proc.returncode}")
        with self.lock:
            self.daemon = proc
            self.lives.append(started)
        say(f"daemon {proc.pid} up (life {life})")

    def _api_up(self):
        try:
            return bool(api(self.api_port, "summary").get("SUMMARY"))
        except (OSError, ValueError):
            return False

    # ---- the poller -----------------------------------------------------

    def poll(self):
        last_checkpoint = time.monotonic()
        while not self.stop_poll.wait(POLL_SECONDS):
            with self.lock:
                daemon = self.daemon
            if daemon is None or daemon.poll() is not None:
                continue
            try:
                sample = self.sample(daemon)
            except (OSError, ValueError, KeyError) as e:
                with self.lock:
                    restarted = self.daemon is not daemon
                # A sample the restart's SIGTERM cut short says nothing.
                if not restarted:
                    self.fail("poll", f"API or metrics did not answer: {e}")
                continue
            with self.lock:
                self.samples.append(sample)
            if time.monotonic() - last_checkpoint >= CHECKPOINT_SECONDS:
                last_checkpoint = time.monotonic()
                self.account(sample, final=False)

    def sample(self, daemon):
        t = time.time()
        reply = api(self.api_port, "summary+pools")
        m = metrics(self.metrics_port)
        cooling = self.simcmd("cooling")
        counters = self.simcmd("counters")["links"]
        t_end = time.time()
        rss, fds, threads, cpu = proc_figures(daemon.pid)
        self.events.update()
        temps = [v for k, v in m.items() if k.startswith("talvern_chip_temperature_celsius{")]
        return {"t": t, "t_end": t_end, "life": len(self.lives) - 1,
                "summary": reply["summary"][0]["SUMMARY"][0],
                "pools": reply["pools"][0].get("POOLS", []), "metrics": m,
                "links": counters, "rss": rss, "fds": fds, "threads": threads, "cpu": cpu,
                "duty": cooling["duty"], "ambient": cooling["ambient"],
                "temp_max": max(temps) if temps else None}

    def fail(self, check, text):
        at = time.time() - self.t0
        with self.lock:
            self.checks.setdefault(check, []).append(f"{at:7.1f} s: {text}")
        say(f"FAIL {check}: {text}")

    # ---- accounting -----------------------------------------------------

    def account(self, s, final):
        """The accounting of one sample. Away from the end, answers and
        shares on their way (read but not yet counted, sent but not yet
        answered) are allowed for; at the end, after the chips were quietened
        and everything settled, nothing is."""
        since = self.lives[s["life"]]
        m = s["metrics"]
        slack_chain = 0 if final else 4 * self.args.chips
        slack_share = 0 if final else 8
        nonces = metric_by(m, "talvern_chain_nonces_total", "chain")
        hw = metric_by(m, "talvern_chain_hardware_errors_total", "chain")
        self.events.update()
        stops = self.chain_stops(s["life"])
        read_total = drained_total = lost_total = 0
        for link in range(self.args.chains):
            read, drained = self.events.reads_by_phase(link, since, stops.get(link, []))
            read_total += read
            drained_total += drained
            # A run of reply bytes lost to a full receive FIFO (the daemon
            # starved of processor time) leaves the host a stream whose
            # frames around the gap it cannot delimit: the frame cut at the
            # gap's start and the one cut at its end may each be read as an
            # answer or not, on either side.
            lost = LOST_RUN_ANSWERS * self.events.losses_since(link, since)
            lost_total += lost
            # An answer read is a nonce or, when its checksum is bad, a
            # hardware error: the daemon counts it as one of the two. One
            # drained after a reset of the chips may be counted or not.
            counted = nonces.get(str(link), 0) + hw.get(str(link), 0)
            if not read - slack_chain - lost <= counted <= read + drained + slack_chain + lost:
                self.fail("answers read = answers counted per chain",
                          f"chain {link}: the host read {read}, the daemon counted "
                          f"{counted:.0f} (nonces and hardware errors; {lost} allowed for "
                          f"bytes lost to a full receive FIFO; {drained} more read in "
                          "drains after a reset of the chips)")
            elif final and not read <= counted <= read + drained:
                self.allowed.append(f"chain {link}: the host read {read}, the daemon counted "
                                    f"{counted:.0f}, within the {lost} allowed")
        # Shares: the pools' logs against the API and the metrics.
        acc_m = metric_by(m, "talvern_pool_shares_accepted_total", "pool")
        rej_m = metric_by(m, "talvern_pool_shares_rejected_total", "pool")
        for i, pool in enumerate(self.pools):
            every = [e for e in pool.events() if since <= e["time"] <= s["t_end"]]
            verdicts = answered_verdicts(every)

            def logged(verdict, until):
                return sum(1 for e in verdicts if e["verdict"] == verdict and e["time"] <= until)
            logged_sub = sum(1 for e in submissions(every) if e["time"] <= s["t"])
            p = next((p for p in s["pools"] if p["POOL"] == i), None)
            if p is None:
                self.fail("pools in the API", f"pool {i} missing")
                continue
            # A share the daemon gave up sending never reached the pool.
            sent = p["Diff1 Shares"] - p.get("Discarded", 0)
            # The daemon counts a share as it sends it, the pool logs it as
            # it reads it, and a loaded machine can keep the pool from
            # reading for a second or more: away from the end, what the
            # daemon had sent must reach the pool's log within
            # INFLIGHT_SECONDS, and the pool cannot have logged more by `t`.
            behind = logged_sub if final else self.pool_submits_within(
                pool, since, sent - slack_share, INFLIGHT_SECONDS)
            if logged_sub > sent + slack_share or sent > behind + slack_share:
                self.fail("shares submitted = shares the pool logged",
                          f"pool {i}: the daemon sent {sent}, the pool logged {logged_sub}"
                          + ("" if final else f" by the sample, {behind} within "
                             f"{INFLIGHT_SECONDS} s"))
            # The pool logs a verdict before it answers, the API is asked
            # after `t` and the metrics after the API, all while shares go
            # on (some ten a second): away from the end, the API holds at
            # least what the pool had answered INFLIGHT_SECONDS before `t`
            # and at most what it had logged by the end of the sample, and
            # the metrics, asked later, at least as much as the API. At the
            # end the three agree exactly.
            for what, from_api, from_metrics in (
                    ("accepted", p["Accepted"], acc_m.get(str(i), 0)),
                    ("rejected", p["Rejected"], rej_m.get(str(i), 0))):
                if final:
                    low = high = logged(what, s["t"])
                else:
                    low, high = logged(what, s["t"] - INFLIGHT_SECONDS), logged(what, s["t_end"])
                if not low <= from_api <= high:
                    self.fail("pool logs = API", f"pool {i} {what}: pool logged {low}"
                              + ("" if final else f" to {high}")
                              + f", API {from_api} (answered by the pool, not counted)")
                if from_api != from_metrics if final else not from_api <= from_metrics <= high:
                    self.fail("API = metrics", f"pool {i} {what}: API {from_api}, "
                              f"metrics {from_metrics:.0f}")
        summ = s["summary"]
        # Submitted: every share the daemon built for a pool, sent or given up.
        submitted = sum(p["Diff1 Shares"] for p in s["pools"])
        stale = m.get("talvern_stale_answers_dropped_total", 0)
        hw_all = sum(hw.values())
        fate = submitted + stale + hw_all
        s["fates"] = {"read": read_total, "drained": drained_total, "submitted": submitted,
                      "stale": stale, "hw": hw_all, "summary_hw": summ.get("Hardware Errors")}
        slack = slack_share + slack_chain * self.args.chains + lost_total
        if not read_total - slack <= fate <= read_total + drained_total + slack:
            self.fail("answers read = submitted + stale + hardware errors",
                      f"read {read_total}, accounted {fate:.0f} "
                      f"(submitted {submitted}, stale {stale:.0f}, hw {hw_all:.0f}; "
                      f"{lost_total} allowed for bytes lost to a full receive FIFO; "
                      f"{drained_total} more read in drains after a reset of the chips)")

    def chain_stops(self, life):
        """{chain: times} at which the daemon's protection stopped a chain
        in a daemon life, from that life's log."""
        stops = {}
        path = self.dir / f"talvern-{life}.log"
        text = path.read_text(errors="replace") if path.exists() else ""
        for m in re.finditer(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d):(\d+)\].*?"
                             r"chain (\d+) (?:stopped|off until restart)", text, re.M):
            at = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S"))
            stops.setdefault(int(m.group(3)), []).append(at + int(m.group(2)) / 1e6)
        return stops

    @staticmethod
    def pool_submits_within(pool, since, enough, seconds):
        """The submissions the pool has logged since `since`, waited for
        until there are `enough` or `seconds` have passed."""
        deadline = time.time() + seconds
        while True:
            n = sum(1 for e in submissions(pool.events()) if e["time"] >= since)
            if n >= enough or time.time() >= deadline:
                return n
            time.sleep(0.2)  # the pool's log is a file: read it again

    # ---- faults ---------------------------------------------------------

    def run_command(self, target, line, pick):
        line = line.format(**pick)
        if target == "sim":
            self.simcmd(line)
        elif target == "daemon":
            with self.lock:
                self.daemon.send_signal(signal.SIGHUP)
        else:
            reply = self.pools[int(target[-1])].command(line)
            if not reply.startswith("ok"):
                raise RuntimeError(f"{target} refused {line!r}: {reply}")

    def mark(self, name):
        self.marks.append((time.time() - self.t0, name))
        say(f"fault: {name}")

    def restart(self):
        self.mark("SIGTERM + restart")
        with self.lock:
            daemon, self.daemon = self.daemon, None
        daemon.send_signal(signal.SIGTERM)
        code = daemon.wait(60)
        if code != 0:
            self.fail("daemon exit status", f"SIGTERM ended the daemon with {code}")
        self.start_daemon()

    def play(self):
        cycles = max(1, round(self.args.seconds / CYCLE_TARGET))
        # The faults take 80 % of the run; the rest is the quiet start.
        budget = self.args.seconds * 0.8 / cycles
        unit = budget / sum(w for _, w, _, _ in FAULTS)
        restart_at = self.t0 + self.args.seconds * RESTART_AT
        restarted = False
        for cycle in range(cycles):
            for name, weight, on, off in FAULTS:
                if not restarted and time.time() >= restart_at:
                    self.restart()
                    restarted = True
                pick = {"L": self.rng.randrange(self.args.chains),
                        "C": self.rng.randrange(self.args.chips)}
                self.mark(name)
                for target, line in on:
                    self.run_command(target, line, pick)
                time.sleep(unit * weight / 2)  # the fault holds for half its slot
                for target, line in off:
                    self.run_command(target, line, pick)
                time.sleep(unit * weight / 2)  # and the rest is its recovery
                self.check_alive()
        if not restarted:
            self.restart()

    def check_alive(self):
        with self.lock:
            daemon = self.daemon
        if daemon is not None and daemon.poll() is not None:
            raise RuntimeError(f"the daemon ended with {daemon.returncode}")

    # ---- the run --------------------------------------------------------

    def run(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        for stale_file in ("sim-events.jsonl", "pool0/pool.jsonl", "pool1/pool.jsonl",
                           "pool0/console.log", "pool1/console.log"):
            (self.dir / stale_file).unlink(missing_ok=True)
        self.t0 = time.time()
        end = self.t0 + self.args.seconds
        try:
            self.start_sim()
            for pool in self.pools:
                pool.start()
            self.start_daemon()
            poller = threading.Thread(target=self.poll, daemon=True)
            poller.start()
            quiet = self.args.seconds * 0.05  # mining settles before the first fault
            time.sleep(quiet)
            self.play()  # may run a little past the end: every fault is played
            while time.time() < end:
                self.check_alive()
                time.sleep(1)  # the quiet tail of the run
            self.finish()
            self.stop_poll.set()
            poller.join()
        except Exception as e:  # the report says what broke the run
            self.fail("run", f"{type(e).__name__}: {e}")
            self.stop_poll.set()
        finally:
            self.stop_all()
        return self.report()

    def finish(self):
        """The final accounting: the chips stop finding answers, everything
        on its way arrives, and then every figure must match exactly."""
        self.marks.append((time.time() - self.t0, FINAL_MARK))
        self.simcmd("chip * * silent")

        def settled():
            a, b = self.sample(self.daemon), None
            time.sleep(POLL_SECONDS)  # two samples apart: nothing moved in between
            b = self.sample(self.daemon)
            key = lambda s: (s["summary"]["Accepted"], s["summary"]["Rejected"],
                             sum(self.events.read_since(l, 0) for l in range(self.args.chains)))
            return b if key(a) == key(b) else None
        final = wait_for(settled, 120, "the counters to settle")
        with self.lock:
            self.samples.append(final)
        self.account(final, final=True)
        self.final = final

    def stop_all(self):
        with self.lock:
            daemon = self.daemon
        if daemon is not None and daemon.poll() is None:
            daemon.send_signal(signal.SIGINT)
            try:
                daemon.wait(60)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        for pool in self.pools:
            pool.command("burst off")
            pool.stop()
        if self.sim and self.sim.poll() is None:
            self.sim.terminate()
            self.sim.wait(30)
        shutil.rmtree(self.sockdir, ignore_errors=True)

    # ---- growth and report ----------------------------------------------

    def growth(self, lines):
        """Least-squares slopes over the last three quarters of the run (one
        daemon life: the restart comes before). Bounds: resident memory may
        move by 5 % or 1 MiB over the window, whichever is larger (allocator
        noise and the API's buffers); file descriptors and threads by 2 (a
        client connection open at the moment of a sample); the CPU rate of
        the last third may exceed the first third's by 50 % plus 36 s per hour
        (1 % of a core): the faults of each third load the daemon differently
        and the machine is shared, while a cost that grows with the run climbs
        past that within the hour."""
        t_start = self.t0 + self.args.seconds * 0.25
        win = [s for s in self.samples if s["t"] >= t_start and s["life"] == len(self.lives) - 1]
        if len(win) < 6:
            self.checks.setdefault("growth", []).append("too few samples to fit")
            return
        span = win[-1]["t"] - win[0]["t"]

        def slope(key):
            xs = [s["t"] for s in win]
            ys = [s[key] for s in win]
            mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
            sxx = sum((x - mx) ** 2 for x in xs)
            return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0, my
        for key, unit, bound in (("rss", "KiB", None), ("fds", "", 2), ("threads", "", 2)):
            k, mean = slope(key)
            drift = k * span
            limit = max(0.05 * mean, 1024) if bound is None else bound
            ok = drift <= limit
            lines.append(f"  {key:8} start {win[0][key]} end {win[-1][key]} fitted drift "
                         f"{drift:+.1f} {unit} over {span:.0f} s (bound {limit:.0f}) "
                         f"{'PASS' if ok else 'FAIL'}")
            if not ok:
                self.checks.setdefault("growth", []).append(f"{key} grew {drift:+.1f}")
        third = len(win) // 3
        a, b = win[:third], win[-third:]
        rate = lambda part: (part[-1]["cpu"] - part[0]["cpu"]) / max(1e-9, part[-1]["t"] - part[0]["t"])
        ra, rb = rate(a) * 3600, rate(b) * 3600
        ok = rb <= ra * 1.5 + 36
        lines.append(f"  cpu      {ra:.0f} s per hour early, {rb:.0f} s per hour late "
                     f"{'PASS' if ok else 'FAIL'}")
        if not ok:
            self.checks.setdefault("growth", []).append(f"cpu per hour {ra:.0f} -> {rb:.0f}")

    def report(self):
        lines = [f"soak: {self.args.seconds} s, {self.args.chains} chains x {self.args.chips} "
                 f"chips, seed {self.args.seed}", ""]
        growth = []
        self.growth(growth)
        names = ["run", "poll", "daemon exit status", "answers read = answers counted per chain",
                 "answers read = submitted + stale + hardware errors",
                 "shares submitted = shares the pool logged", "pool logs = API",
                 "API = metrics", "pools in the API", "growth"]
        for name in names + sorted(set(self.checks) - set(names)):
            found = self.checks.get(name, [])
            lines.append(f"{'FAIL' if found else 'PASS'}  {name}")
            lines.extend(f"      {f}" for f in found[:20])
        lines += ["", "growth (last three quarters):", *growth, ""]
        faults = {}
        for _, name in self.marks:
            if name == FINAL_MARK:
                continue
            faults[name] = faults.get(name, 0) + 1
        lines.append("faults injected: " + ", ".join(f"{n} x{c}" for n, c in faults.items()))
        final = getattr(self, "final", None)
        if final:
            lines.append(f"answers by fate (last daemon life): {final.get('fates')}")
            lines.append("shares per pool (last daemon life): " + ", ".join(
                f"pool {p['POOL']} submitted {p['Diff1 Shares']} accepted {p['Accepted']} "
                f"rejected {p['Rejected']} "
                f"discarded {p.get('Discarded', 0)} stale {p.get('Stale', 0)}"
                for p in final["pools"]))
            since = self.lives[final["life"]]
            unheard, fates = [], []
            for i, pool in enumerate(self.pools):
                every = [e for e in pool.events() if since <= e["time"] <= final["t"]]
                given = sum(1 for e in every if e["event"] == "recv"
                            and e.get("verdict") in ("accepted", "rejected"))
                unheard.append(f"pool {i} {given - len(answered_verdicts(every))}")
                by_verdict = collections.Counter(e.get("verdict") for e in submissions(every))
                fates.append(f"pool {i} " + ", ".join(
                    f"{v} {n}" for v, n in sorted(by_verdict.items())))
            lines.append("verdicts the pools never sent (silent or closing connection; not "
                         "counted on either side): " + ", ".join(unheard))
            # "ignored": sent to a silent pool; "unread at close": reached a
            # connection the pool was closing. Both were sent, neither judged.
            lines.append("shares the pools logged, by verdict: " + "; ".join(fates))
            # Reply bytes that found the receive FIFO full are lost, as on
            # the hardware, and can take a counted answer with them.
            lines.append("reply bytes lost to a full receive FIFO (whole run): " + ", ".join(
                f"link {l['link']} {l['rx_dropped']:.0f}" for l in final["links"])
                + "; runs of them in the last daemon life: " + ", ".join(
                f"link {l} {self.events.losses_since(l, since)}"
                for l in range(self.args.chains)))
            for text in self.allowed:
                lines.append(f"  {text}")
        if self.samples:
            f, l = self.samples[0], self.samples[-1]
            lines.append(f"resident memory {f['rss']} KiB -> {l['rss']} KiB; fds {f['fds']} -> "
                         f"{l['fds']}; threads {f['threads']} -> {l['threads']}; "
                         f"CPU {l['cpu']:.0f} s in the last life")
        passed = not any(self.checks.values())
        lines += ["", "RESULT: " + ("PASS" if passed else "FAIL")]
        text = "\n".join(lines) + "\n"
        (self.dir / "report.txt").write_text(text)
        print(text, flush=True)
        try:
            self.picture()
        except Exception as e:  # the text report stands without the picture
            print(f"soak: no picture: {e}", flush=True)
            passed = False
        return passed

    def picture(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, axes = plt.subplots(4, 1, sharex=True, figsize=(12, 10))
        # Bins of a minute in a long run; shorter in a short one, so that a
        # fault's dip shows, still given as a rate per minute.
        width = max(5, min(60, self.args.seconds // 30))
        for i, pool in enumerate(self.pools):
            bins = {}
            for e in pool.events():
                if e["event"] == "recv" and e.get("verdict") == "accepted":
                    b = int((e["time"] - self.t0) // width)
                    bins[b] = bins.get(b, 0) + 1
            xs = range(0, int((time.time() - self.t0) // width) + 1)
            axes[0].step([x * width for x in xs], [bins.get(x, 0) * 60 / width for x in xs],
                         where="post", label=f"pool {i}")
        axes[0].set_ylabel("accepted / min")
        axes[0].legend(loc="upper right")
        ts = [s["t"] - self.t0 for s in self.samples]
        axes[1].plot(ts, [s["rss"] / 1024 for s in self.samples])
        axes[1].set_ylabel("RSS (MiB)")
        axes[2].plot(ts, [s["temp_max"] or 0 for s in self.samples], label="hottest chip")
        axes[2].plot(ts, [s["ambient"] for s in self.samples], label="ambient")
        axes[2].set_ylabel("°C")
        duty = axes[2].twinx()
        duty.plot(ts, [s["duty"] for s in self.samples], color="grey", linestyle=":",
                  label="fan duty")
        duty.set_ylabel("fan duty %")
        axes[2].legend(loc="upper left")
        axes[3].set_ylabel("faults")
        axes[3].set_yticks([])
        for at, name in self.marks:
            for ax in axes:
                ax.axvline(at, color="red", alpha=0.25, linewidth=0.8)
            axes[3].text(at, 0.5, name, rotation=90, fontsize=6, va="center")
        axes[3].set_xlabel("seconds since start")
        fig.tight_layout()
        fig.savefig(self.dir / "soak.png", dpi=90)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", type=pathlib.Path, default=pathlib.Path("build"))
    p.add_argument("--dir", type=pathlib.Path, default=None,
                   help="where the logs and the report go (default BUILD/soak)")
    args = p.parse_args()
    args.build = args.build.resolve()
    args.dir = (args.dir or args.build / "soak").resolve()
    args.seconds = int(os.environ.get("SOAK_SECONDS", "3600"))
    args.chains = int(os.environ.get("SOAK_CHAINS", str(DEFAULT_CHAINS)))
    args.chips = int(os.environ.get("SOAK_CHIPS", str(DEFAULT_CHIPS)))
    args.seed = int(os.environ.get("SOAK_SEED", "1"))
    if args.seconds < 60 or not 1 <= args.chains <= 4 or not 1 <= args.chips <= 256:
        p.error("SOAK_SECONDS is at least 60, SOAK_CHAINS 1 to 4, SOAK_CHIPS 1 to 256")
    # SIGTERM (a test runner's time-out) stops the programs like Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    sys.exit(0 if Soak(args).run() else 1)


if __name__ == "__main__":
    main()
