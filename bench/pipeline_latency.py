#!/usr/bin/env python3
"""Latency of the whole mining pipeline, measured from outside the daemon.

Runs talvern-sim (timing on, --chains hash boards of four chips, frame timeline
on), the test pool (a new grin29 job every --interval seconds) and the daemon,
then lines up the pool's log with the emulator's timeline (both stamped with
the wall clock):

- job propagation: a job line leaving the pool -> the last word of its work
  packet written into the transmit FIFO of every chain, split into the time
  to the first chain's packet (the line through the socket, the stratum
  thread, the work generator's wake-up) and the spread from the first chain
  to the last (the generator's sends, one chain after another);
- nonce-to-submit: a nonce reply complete in a receive FIFO -> its submit line
  at the pool, split into the wait until the daemon read the reply out of the
  FIFO (the receive back-off) and the rest;

and samples the daemon's resident memory and CPU use while it mines.

It also reports the register accesses per second of each chain (the emulator
counts them by owner: a chain's own FIFO words, its share of the free-space
and receive-count words it shares with other links) and of the board's own
registers, in two phases. Idle: the chains are up and the daemon waits for
its pool, which refuses the login for --idle seconds, so no job exists yet
(the monitor starts only with the pool, so its temperature and fan reads are
not in this figure). Mining: the measured part of the run. On the controller
every access is one bus transaction, so these figures carry over where the
CPU time of the socket transport does not.

With --api-poll HZ the API is on and a client asks it for `summary` HZ times a
second, one connection per request, while the figures are taken (the mining
figures should not move); it reports the replies and their 99th percentile.

With --metrics-poll HZ the metrics endpoint is on, and a scraper asks it for
/metrics HZ times a second during every other 20-second phase of the run; the
mining figures are reported for the phases with the scraper and without it,
side by side, so that both halves share the machine's load of the moment.

    python3 bench/pipeline_latency.py [--build build] [--chains 2] [--jobs 250]
                                      [--interval 0.2] [--idle 20]
                                      [--api-poll 10] [--metrics-poll 1]
"""
import argparse
import json
import os
import pathlib
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from apictl import free_port, query  # noqa: E402
from poolctl import PoolProcess  # noqa: E402
from simctl import Sim  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = max(0, min(len(values) - 1, int(round(p / 100 * (len(values) - 1)))))
    return values[k]


def summary(name, ms):
    return (f"{name}: n={len(ms)} median={statistics.median(ms):.3f} ms "
            f"p99={percentile(ms, 99):.3f} ms max={max(ms):.3f} ms")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def wait_api(port, timeout):
    """The API begins to listen a few seconds after mining starts."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return api_summary(port)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def api_summary(port):
    """One monitoring request the way clients make it; the reply's length."""
    return len(query(port, "summary", timeout=10))


class ApiPoller(threading.Thread):
    """Asks the API for a summary `hz` times a second until stopped (while
    active(); ask() is the one request)."""

    def __init__(self, port, hz):
        super().__init__(daemon=True)
        self.port, self.period = port, 1.0 / hz
        self.stopping = threading.Event()
        self.reply_ms, self.failures = [], 0

    def ask(self):
        return api_summary(self.port)

    def active(self):
        return True

    def run(self):
        due = time.monotonic()
        while not self.stopping.is_set():
            if self.active():
                began = time.monotonic()
                try:
                    if self.ask() > 0:
                        self.reply_ms.append((time.monotonic() - began) * 1000)
                    else:
                        self.failures += 1
                except OSError:
                    self.failures += 1
            due += self.period
            self.stopping.wait(max(0.0, due - time.monotonic()))


# The scraper's phases: on for this long, then off as long, and so on.
METRICS_PHASE_SECONDS = 20


def metrics_scrape(port):
    """One GET /metrics on a fresh connection; the reply's length."""
    return len(query(port, b"GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n",
                     timeout=10))


class MetricsPoller(ApiPoller):
    """Scrapes the metrics endpoint `hz` times a second in every other phase."""

    def __init__(self, port, hz):
        super().__init__(port, hz)
        self.began = time.monotonic()

    def scraping(self, t=None):
        """Whether the monotonic time t (default now) falls in a scraping phase."""
        t = time.monotonic() if t is None else t
        return int((t - self.began) // METRICS_PHASE_SECONDS) % 2 == 0

    def ask(self):
        return metrics_scrape(self.port)

    def active(self):
        return self.scraping()


def bus_accesses(sim):
    """The emulator's register access counts since start: (board, {link: own
    and shared reads and writes})."""
    reply = sim.command("accesses")
    return reply["board"], {l["link"]: l for l in reply["links"] if l["chain"]}


def access_rates(before, after, seconds):
    """Accesses per second of the board and of each chain between two counts."""
    (board0, links0), (board1, links1) = before, after
    board = sum(board1[k] - board0[k] for k in ("reads", "writes")) / seconds
    chains = {}
    for link, l1 in links1.items():
        l0 = links0.get(link, {k: 0 for k in l1})
        reads = (l1["reads"] + l1["shared_reads"] - l0["reads"] - l0["shared_reads"]) / seconds
        writes = (l1["writes"] + l1["shared_writes"] - l0["writes"] - l0["shared_writes"]) / seconds
        chains[link] = (reads, writes)
    return board, chains


def access_report(phase, seconds, rates):
    board, chains = rates
    per_chain = ", ".join(f"{link}: {r + w:.0f} ({r:.0f} R + {w:.0f} W)"
                          for link, (r, w) in sorted(chains.items()))
    total = board + sum(r + w for r, w in chains.values())
    return (f"register accesses/s {phase} over {seconds:.0f} s: per chain {per_chain}; "
            f"board {board:.0f}; all {total:.0f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(HERE.parent / "build"))
    ap.add_argument("--chains", type=int, default=2,
                    help="hash boards of four chips, on slots 0..N-1 (default 2)")
    ap.add_argument("--jobs", type=int, default=250)
    ap.add_argument("--idle", type=float, default=20,
                    help="seconds of the idle phase: chains up, the pool refusing the login")
    ap.add_argument("--interval", type=float, default=0.2)
    ap.add_argument("--api-poll", type=float, default=0,
                    help="summary requests per second to the API while measuring (0: API off)")
    ap.add_argument("--metrics-poll", type=float, default=0,
                    help="scrapes per second of the metrics endpoint in alternate phases "
                         "(0: endpoint off)")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()

    with tempfile.TemporaryDirectory(prefix="talvern-latency.") as tmp:
        tmp = pathlib.Path(tmp)
        events_path = tmp / "sim-events.jsonl"
        slots = ",".join(str(s) for s in range(args.chains))
        sim = Sim(build / "talvern-sim", tmp / "board", "--slots", slots, "--chips", "4",
                  "--events", events_path)
        sim.start()
        pool = PoolProcess(tmp / "pool", "--interval", args.interval, "--seed", "5",
                           control=tmp / "pool-control.sock").start()
        # The idle phase: the daemon brings its chains up, then finds its
        # pool refusing the login until the phase is over.
        pool.ok("refuse-logins on")
        daemon_out = open(tmp / "talvern.out", "w")
        api_port = free_port() if args.api_poll > 0 else 0
        metrics_port = free_port() if args.metrics_poll > 0 else 0
        poller = scraper = None
        daemon = subprocess.Popen(
            [str(build / "talvern"), "-a", "grin29", "-o", pool.url, "-u", "bench", "-p", "x",
             "--api-bind", str(api_port), "--metrics-bind", str(metrics_port), "--no-color"],
            stdout=daemon_out, stderr=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin", "HOME": str(tmp), **sim.env})
        try:
            # The stratum thread starts once every chain is up.
            pool.wait_console("login refused", timeout=180)
            idle0, idle_t0 = bus_accesses(sim), time.monotonic()
            time.sleep(args.idle)
            idle1, idle_t1 = bus_accesses(sim), time.monotonic()
            pool.ok("refuse-logins off")
            pool.wait_console("accepted share", timeout=180)
            if api_port:
                wait_api(api_port, 60)
                poller = ApiPoller(api_port, args.api_poll)
                poller.start()
            if metrics_port:
                scraper = MetricsPoller(metrics_port, args.metrics_poll)
                scraper.start()
                # The wall clock of the phases, to sort the pool's jobs by.
                wall_offset = time.time() - time.monotonic()
            start_jobs = len(pool.events("send"))
            cpu0, t0 = cpu_seconds(daemon.pid), time.monotonic()
            mining0 = bus_accesses(sim)
            rss = []
            phase_cpu = {True: 0.0, False: 0.0}
            phase_time = {True: 0.0, False: 0.0}
            phase_rss = {True: [], False: []}
            deadline = time.monotonic() + args.jobs * args.interval + 10
            last_cpu, last_t = cpu0, t0
            while time.monotonic() < deadline:
                rss.append(rss_kib(daemon.pid))
                time.sleep(1)
                if scraper:
                    now, cpu = time.monotonic(), cpu_seconds(daemon.pid)
                    on = scraper.scraping(last_t)
                    phase_cpu[on] += cpu - last_cpu
                    phase_time[on] += now - last_t
                    phase_rss[on].append(rss[-1])
                    last_cpu, last_t = cpu, now
            cpu1, t1 = cpu_seconds(daemon.pid), time.monotonic()
            mining1 = bus_accesses(sim)
        finally:
            for p in (poller, scraper):
                if p:
                    p.stopping.set()
                    p.join()
            daemon.send_signal(signal.SIGINT)
            daemon.wait(10)
            daemon_out.close()
            pool.stop()
            sim.stop()

        jobs = []
        for e in pool.events("send")[start_jobs:]:
            m = re.search(r'"pre_pow":"([0-9a-f]{32})', e.get("line", ""))
            if m and '"method":"job"' in e["line"]:
                jobs.append((e["time"], m.group(1)))
        submits = {}
        for e in pool.events("recv"):
            m = re.search(r'"nonce":(\d+)', e.get("line", ""))
            if m:
                submits.setdefault(int(m.group(1)), e["time"])

        works, replies, reads = [], {}, {}
        for line in events_path.read_text().splitlines():
            e = json.loads(line)
            if e["event"] == "work":
                works.append(e)
            elif e["event"] in ("reply", "read"):
                nonce = int.from_bytes(bytes.fromhex(e["nonce"]), "little")
                (replies if e["event"] == "reply" else reads).setdefault(nonce, e["t"])

        links = sorted({w["link"] for w in works})
        propagation, to_first, first_to_last = [], [], []
        propagation_phase = {True: [], False: []}
        for sent, head in jobs:
            last = []
            for link in links:
                ts = [w["t"] for w in works
                      if w["link"] == link and w["head"] == head and w["t"] >= sent - 0.001]
                if ts:
                    last.append(min(ts))
            if len(last) == len(links):
                propagation.append((max(last) - sent) * 1000)
                to_first.append((min(last) - sent) * 1000)
                first_to_last.append((max(last) - min(last)) * 1000)
                if scraper:
                    on = scraper.scraping(sent - wall_offset)
                    propagation_phase[on].append(propagation[-1])

        to_submit, backoff = [], []
        for nonce, t_submit in submits.items():
            if nonce in replies and nonce in reads:
                to_submit.append((t_submit - replies[nonce]) * 1000)
                backoff.append((reads[nonce] - replies[nonce]) * 1000)

        print(f"chains: {len(links)}, jobs measured: {len(propagation)} of {len(jobs)}")
        print(summary("job propagation (pool send -> work in every TX FIFO)", propagation))
        print(summary("  of which pool send -> work in the first chain's FIFO", to_first))
        print(summary("  of which first chain -> last chain (the sends one after another)",
                      first_to_last))
        print(summary("nonce-to-submit (reply in RX FIFO -> submit at pool)", to_submit))
        print(summary("  of which waiting in the RX FIFO (receive back-off)", backoff))
        share = sum(backoff) / sum(to_submit) if to_submit else float("nan")
        print(f"  back-off share of nonce-to-submit: {share * 100:.1f}%")
        print(f"daemon RSS: median {statistics.median(rss) / 1024:.1f} MiB, "
              f"max {max(rss) / 1024:.1f} MiB; CPU {100 * (cpu1 - cpu0) / (t1 - t0):.1f}% "
              f"of one core over {t1 - t0:.0f} s")
        print(access_report("idle", idle_t1 - idle_t0,
                            access_rates(idle0, idle1, idle_t1 - idle_t0)))
        print(access_report("mining", t1 - t0, access_rates(mining0, mining1, t1 - t0)))
        if scraper:
            print(f"metrics scraped at {args.metrics_poll:g}/s in alternate "
                  f"{METRICS_PHASE_SECONDS} s phases: {len(scraper.reply_ms)} scrapes, "
                  f"{scraper.failures} failed" +
                  ("; " + summary("scrape time", scraper.reply_ms) if scraper.reply_ms else ""))
            for on in (True, False):
                label = "with the scraper   " if on else "without the scraper"
                cpu = 100 * phase_cpu[on] / phase_time[on] if phase_time[on] else float("nan")
                med = statistics.median(phase_rss[on]) / 1024 if phase_rss[on] else float("nan")
                print(f"  {label}: CPU {cpu:.1f}%, RSS median {med:.1f} MiB; " +
                      (summary("job propagation", propagation_phase[on])
                       if propagation_phase[on] else "no job measured"))
        if poller:
            print(f"API polled at {args.api_poll:g}/s: {len(poller.reply_ms)} summary replies, "
                  f"{poller.failures} failed" +
                  ("; " + summary("reply time", poller.reply_ms) if poller.reply_ms else ""))


if __name__ == "__main__":
    main()
