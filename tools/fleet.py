#!/usr/bin/env python3
"""A fleet of emulated mining machines watched by a real Prometheus server.

Starts one test pool, N emulated boards with a talvern daemon each (its own
API and metrics ports), and Prometheus from the Debian package with a
generated configuration that scrapes every daemon every 2 s and loads the
shipped alert rules with their `for` windows shortened to seconds. Prints the
Prometheus address and ready queries, then stops a fan and heats a chip on
machine 0 and shows the alerts firing. Runs until interrupted, or for
--seconds; at the end it prints what the fleet cost (CPU and memory per
machine, scrape durations).

    make fleet FLEET=8 FLEET_SECONDS=300
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from ports import free_port

HERE = pathlib.Path(__file__).resolve().parent.parent
RULES = HERE / "dist" / "prometheus" / "talvern-alerts.yml"
# The fleet's rule windows: long enough to see an alert pending first.
FLEET_FOR = "10s"
# The emulator's hot chip: well above the rules' 90 degrees.
HOT_BOARD, HOT_DIE = 80.0, 105.0

QUERIES = {
    "accepted shares, whole fleet": "sum(talvern_pool_shares_accepted_total)",
    "hottest chip": "topk(1, talvern_chip_temperature_celsius)",
    "machines with a stopped fan": "count by (instance) (talvern_fan_speed_rpm == 0)",
    "hash rate per machine (H/s)":
        "sum by (instance) (talvern_chain_hash_rate_5s_hashes_per_second)",
    "firing alerts": 'ALERTS{alertstate="firing"}',
}


def say(text):
    print(f"fleet: {text}", flush=True)


class Fleet:
    def __init__(self, build, machines, workdir):
        self.build = build
        self.n = machines
        self.dir = workdir
        self.procs = []  # (name, Popen), started in this order, stopped in reverse
        self.sims = []
        self.sim_pids = []
        self.daemons = []  # (pid, api port, metrics port)

    def start(self, name, args, log, env=None, **kw):
        with open(self.dir / log, "w") as out:
            proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, env=env, **kw)
        self.procs.append((name, proc))
        return proc

    def wait_line(self, log, pattern, proc, timeout):
        deadline = time.monotonic() + timeout
        path = self.dir / log
        while time.monotonic() < deadline:
            if path.exists():
                m = re.search(pattern, path.read_text(errors="replace"), re.M)
                if m:
                    return m
            if proc.poll() is not None:
                raise RuntimeError(f"{log}: ended with {proc.returncode}: "
                                   f"{path.read_text(errors='replace')[-2000:]}")
            time.sleep(0.2)
        raise RuntimeError(f"{log}: no {pattern!r} within {timeout} s")

    def start_pool(self):
        proc = self.start("pool", [sys.executable, str(HERE / "tools/testpool/testpool.py"),
                                   "--port", "0", "--interval", "30"], "pool.log")
        port = self.wait_line("pool.log", r"^testpool listening on .*:(\d+)$", proc, 30).group(1)
        self.pool_url = f"stratum+tcp://127.0.0.1:{port}"

    def start_machine(self, i):
        simdir = self.dir / f"m{i}"
        proc = self.start(f"sim{i}", [str(self.build / "talvern-sim"), "--dir", str(simdir),
                                      "--slots", "0,1", "--chips", "4", "--seed", str(i + 1)],
                          f"m{i}-sim.log")
        self.wait_line(f"m{i}-sim.log", r"^ready$", proc, 60)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(simdir)}
        for line in (self.dir / f"m{i}-sim.log").read_text().splitlines():
            if line.startswith("export "):
                key, _, value = line[len("export "):].partition("=")
                env[key] = value
        api, metrics = free_port(), free_port()
        daemon = self.start(f"talvern{i}", [
            str(self.build / "talvern"), "-a", "grin29", "-o", self.pool_url, "-u", f"machine{i}",
            "-p", "x", "--api-bind", str(api), "--metrics-bind", str(metrics), "--no-color"],
            f"m{i}-talvern.log", env=env)
        self.sims.append(simdir / "control.sock")
        self.sim_pids.append(proc.pid)
        self.daemons.append((daemon.pid, api, metrics))

    def start_prometheus(self):
        rules = self.dir / "fleet-alerts.yml"
        rules.write_text(re.sub(r"(\n\s+for: )\S+", r"\g<1>" + FLEET_FOR, RULES.read_text()))
        targets = ", ".join(f"'127.0.0.1:{m}'" for _, _, m in self.daemons)
        config = self.dir / "prometheus.yml"
        config.write_text(
            "global:\n  scrape_interval: 2s\n  evaluation_interval: 2s\n"
            f"rule_files: ['{rules}']\n"
            "scrape_configs:\n  - job_name: talvern\n    scrape_timeout: 2s\n"
            f"    static_configs:\n      - targets: [{targets}]\n")
        self.prom_port = free_port()
        self.prom = self.start("prometheus", [
            "prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir / 'tsdb'}",
            f"--web.listen-address=127.0.0.1:{self.prom_port}", "--log.level=warn"],
            "prometheus.log")
        deadline = time.monotonic() + 120
        while not self.prom_ready():
            if time.monotonic() > deadline or self.prom.poll() is not None:
                raise RuntimeError("prometheus did not get ready: " +
                                   (self.dir / "prometheus.log").read_text()[-2000:])
            time.sleep(0.5)

    def prom_ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.prom_port}/-/ready",
                                        timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, expr):
        url = (f"http://127.0.0.1:{self.prom_port}/api/v1/query?"
               + urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)["data"]["result"]

    def board(self, i, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(str(self.sims[i]))
            s.sendall(command.encode() + b"\n")
            return s.makefile().readline().strip()

    def stop(self):
        for name, proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT if name.startswith("talvern") else signal.SIGTERM)
        for name, proc in reversed(self.procs):
            try:
                proc.wait(20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far (0 when it ended)."""
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_mib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def show(fleet, title, expr):
    rows = fleet.query(expr)
    say(f"{title}: {expr}")
    for r in rows[:10]:
        labels = ",".join(f"{k}={v}" for k, v in sorted(r["metric"].items()) if k != "__name__")
        print(f"    {{{labels}}} {r['value'][1]}", flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", type=pathlib.Path)
    p.add_argument("--machines", type=int, default=8)
    p.add_argument("--seconds", type=int, default=0, help="stop after this long (0: at Ctrl-C)")
    args = p.parse_args()
    build = args.build.resolve()
    for prog in ("talvern", "talvern-sim"):
        if not (build / prog).exists():
            sys.exit(f"fleet: {build / prog} is missing; run make build")
    if not shutil.which("prometheus"):
        sys.exit("fleet: prometheus is missing; run make deps")

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="talvern-fleet."))
    fleet = Fleet(build, args.machines, workdir)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    try:
        say(f"logs in {workdir}")
        fleet.start_pool()
        for i in range(args.machines):
            fleet.start_machine(i)
        say(f"{args.machines} machines started; bringing their chains up takes about 30 s")
        fleet.start_prometheus()
        say(f"Prometheus: http://127.0.0.1:{fleet.prom_port}/ (alerts: /alerts, "
            f"targets: /targets)")
        for title, expr in QUERIES.items():
            say(f"  {title}: {expr}")
        for i, (_, api, metrics) in enumerate(fleet.daemons):
            say(f"  machine {i}: metrics http://127.0.0.1:{metrics}/metrics, API port {api}")

        deadline = started + args.seconds if args.seconds else None
        def left():
            return deadline is None or time.monotonic() < deadline

        # Every daemon mining before the faults go in.
        while left() and len(fleet.query("talvern_pool_shares_accepted_total > 0")) < args.machines:
            time.sleep(2)
        up = len(fleet.query("talvern_pool_shares_accepted_total > 0"))
        say(f"{up} of {args.machines} machines have had shares accepted "
            f"after {time.monotonic() - started:.0f} s")
        cpu0 = {pid: cpu_seconds(pid) for pid, _, _ in fleet.daemons}
        prom_cpu0 = cpu_seconds(fleet.prom.pid)
        sim_cpu0 = {pid: cpu_seconds(pid) for pid in fleet.sim_pids}
        t0 = time.monotonic()

        say("machine 0: stopping fan 1 and heating chain 1 chip 2 "
            f"(board {HOT_BOARD}, die {HOT_DIE} degrees)")
        fleet.board(0, "fan 1 stopped")
        fleet.board(0, f"temp 1 2 {HOT_BOARD} {HOT_DIE}")
        injected = time.monotonic()
        want = {"TalvernFanStopped", "TalvernChipHot"}
        seen = set()
        while left() and seen != want:
            firing = fleet.query('ALERTS{alertstate="firing"}')
            for a in firing:
                name = a["metric"]["alertname"]
                if name in want and name not in seen:
                    seen.add(name)
                    say(f"alert {name} firing for {a['metric']['instance']} "
                        f"{time.monotonic() - injected:.0f} s after the fault")
            time.sleep(1)
        if seen != want:
            say(f"alerts that did not fire in time: {sorted(want - seen)}")
        show(fleet, "firing alerts", QUERIES["firing alerts"])
        show(fleet, "hottest chip", QUERIES["hottest chip"])
        show(fleet, "machines with a stopped fan", QUERIES["machines with a stopped fan"])

        while left():
            time.sleep(5)
            show(fleet, "accepted shares, whole fleet", QUERIES["accepted shares, whole fleet"])

        span = time.monotonic() - t0
        cpu = [(cpu_seconds(pid) - cpu0[pid]) / span * 100 for pid, _, _ in fleet.daemons]
        rss = [rss_mib(pid) for pid, _, _ in fleet.daemons]
        alive = sum(1 for pid, _, _ in fleet.daemons if os.path.exists(f"/proc/{pid}"))
        mining = len(fleet.query("increase(talvern_pool_shares_accepted_total[1m]) > 0"))
        scrape = fleet.query("max(max_over_time(scrape_duration_seconds[5m]))")
        scrape_avg = fleet.query("avg(avg_over_time(scrape_duration_seconds[5m]))")
        say(f"figures over {span:.0f} s with {args.machines} machines:")
        say(f"  daemons running {alive}, with a share accepted in the last minute {mining}")
        say(f"  daemon CPU per machine: mean {sum(cpu) / len(cpu):.1f} %, max {max(cpu):.1f} %")
        say(f"  daemon resident memory per machine: mean {sum(rss) / len(rss):.1f} MiB, "
            f"max {max(rss):.1f} MiB")
        sim_cpu = [(cpu_seconds(pid) - sim_cpu0[pid]) / span * 100 for pid in fleet.sim_pids]
        say(f"  emulator CPU per machine: mean {sum(sim_cpu) / len(sim_cpu):.1f} %")
        say(f"  prometheus CPU {(cpu_seconds(fleet.prom.pid) - prom_cpu0) / span * 100:.1f} %, "
            f"resident {rss_mib(fleet.prom.pid):.0f} MiB")
        if scrape and scrape_avg:
            say(f"  scrape duration: mean {float(scrape_avg[0]['value'][1]) * 1000:.1f} ms, "
                f"max {float(scrape[0]['value'][1]) * 1000:.1f} ms")
        with open("/proc/loadavg") as f:
            say(f"  load average: {f.read().strip()}")
        return 0 if seen == want else 1
    except KeyboardInterrupt:
        return 130
    finally:
        fleet.stop()
        say(f"logs kept in {workdir}")


if __name__ == "__main__":
    sys.exit(main())
