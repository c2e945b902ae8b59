#!/usr/bin/env python3
"""The fan regulation on the emulator's thermal model, measured from outside.

Runs talvern-sim (two hash boards), the test pool and the daemon; waits
until the duty has been steady for a minute at the start ambient
temperature, steps the ambient temperature up, and samples the PWM duty and
the chips' temperatures (the mean over all chips of the two sensor
positions, as the monitor averages them) twice a second. Reports:

- settling time: from the step until the duty stays within +-5 of its final
  value (the mean of the last minute);
- temperature overshoot: the highest mean temperature after the step above
  its final value;
- the daemon's CPU use and resident memory while it mines with the monitor.

    python3 bench/fan_regulation.py [--build build] [--step 15] [--after 300]
"""
import argparse
import pathlib
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
sys.path.insert(0, str(HERE))

from pipeline_latency import cpu_seconds, rss_kib  # noqa: E402
from poolctl import PoolProcess  # noqa: E402
from simctl import Sim  # noqa: E402

import subprocess  # noqa: E402


def mean_temperature(sim):
    chips = sim.command("chips * *")["chips"]
    return statistics.mean((c["temp_board"] + c["temp_chip"]) / 2 for c in chips)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--step", type=float, default=15.0)
    ap.add_argument("--ambient", type=float, default=25.0)
    ap.add_argument("--after", type=float, default=300.0, help="seconds sampled after the step")
    ap.add_argument("--steady", type=float, default=60.0)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()

    with tempfile.TemporaryDirectory(prefix="talvern-fan-") as work:
        work = pathlib.Path(work)
        sim = Sim(build / "talvern-sim", work / "board", "--slots", "0,1", "--chips", "4")
        sim.start()
        pool = PoolProcess(work / "pool", "--interval", "5").start()
        env = {"PATH": "/usr/bin:/bin", "HOME": str(work), **sim.env}
        out = open(work / "talvern.out", "w")
        daemon = subprocess.Popen([str(build / "talvern"), "-a", "grin29", "-o", pool.url,
                                   "-u", "bench", "-p", "x", "--api-bind", "0", "--no-color"],
                                  stdout=out, stderr=subprocess.DEVNULL, env=env)
        try:
            sim.command(f"ambient {args.ambient}")
            pool.wait_console("accepted share", timeout=240)

            # Steady at the start temperature: the duty unchanged for --steady s.
            last, since = None, time.monotonic()
            deadline = time.monotonic() + 900
            while time.monotonic() - since < args.steady:
                d = sim.command("cooling")["duty"]
                if d != last:
                    last, since = d, time.monotonic()
                if time.monotonic() > deadline:
                    sys.exit("the duty never came to rest before the step")
                time.sleep(0.5)
            cpu0, t0 = cpu_seconds(daemon.pid), time.monotonic()
            rss = [rss_kib(daemon.pid)]
            start_duty, start_temp = last, mean_temperature(sim)

            sim.command(f"ambient {args.ambient + args.step}")
            step_at = time.monotonic()
            samples = []  # (seconds since the step, duty, mean temperature)
            while time.monotonic() - step_at < args.after:
                samples.append((time.monotonic() - step_at, sim.command("cooling")["duty"],
                                mean_temperature(sim)))
                rss.append(rss_kib(daemon.pid))
                time.sleep(0.5)
            cpu = (cpu_seconds(daemon.pid) - cpu0) / (time.monotonic() - t0)
        finally:
            daemon.terminate()
            daemon.wait(10)
            pool.stop()
            sim.stop()

    tail = [s for s in samples if s[0] >= args.after - 60]
    final_duty = statistics.mean(s[1] for s in tail)
    final_temp = statistics.mean(s[2] for s in tail)
    outside = [s[0] for s in samples if abs(s[1] - final_duty) > 5]
    settle = outside[-1] if outside else 0.0
    peak = max(s[2] for s in samples)
    print(f"ambient {args.ambient:.1f} -> {args.ambient + args.step:.1f} C")
    print(f"duty {start_duty} -> {final_duty:.1f} (mean of the last 60 s), "
          f"max {max(s[1] for s in samples)}")
    print(f"mean chip temperature {start_temp:.2f} -> {final_temp:.2f} C, peak {peak:.2f} C")
    print(f"settling time (duty within +-5 of final): {settle:.1f} s")
    print(f"temperature overshoot: {max(0.0, peak - final_temp):.2f} C")
    print(f"daemon CPU {100 * cpu:.2f} % of one core, RSS max {max(rss) / 1024:.2f} MiB")
    changes = [(round(t, 1), d) for (t, d, _), (_, p, _) in zip(samples[1:], samples) if d != p]
    print(f"duty changes (s, duty): {changes[:40]}")


if __name__ == "__main__":
    main()
