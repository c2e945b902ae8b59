#!/usr/bin/env python3
"""Flash write rate of talvern-upgrade against the emulated board, timing on.

Runs talvern-sim with one hash board and then with two, and talvern-upgrade
with two images on each, and reports:

- pages written per second per chain while an image streams (from the
  tool's "send func content" and "send func header" log lines), against the
  wire limit at 3,125,000 baud: a 263-byte frame of 10-bit bytes, about
  1,188 frames/s;
- the total run time of two chains against one (goal: below 1.3x).

    python3 bench/upgrade_throughput.py [--build build] [--kib 512] [--chip-baud 115200]
"""
import argparse
import datetime
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from simctl import Sim  # noqa: E402

WIRE_FRAMES_PER_S = 3125000 / 10 / 263
# Microseconds come without leading zeros.
STAMP = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d):(\d{1,6})\]\(\d+ms\)\s*(?:\x1b\[[0-9;]*m)?\s*(.*)$")


def stamped_lines(text):
    for line in text.splitlines():
        m = STAMP.match(line)
        if m:
            t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S").timestamp()
            yield t + int(m.group(2)) / 1e6, m.group(3)


def streams(text):
    """(start, end) of every image stream, in order of the log, paired per
    chain by order of appearance."""
    starts, spans = [], []
    for t, msg in stamped_lines(text):
        if "send func content" in msg:
            starts.append(t)
        elif "send func header" in msg and starts:
            spans.append((starts.pop(0), t))
    return spans


def run(build, chains, one, two, chip_baud, workdir):
    slots = ",".join(str(i) for i in range(chains))
    with Sim(build / "talvern-sim", workdir / f"board{chains}", "--timing", "on", "--slots", slots,
             "--chip-baud", str(chip_baud)) as sim:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **sim.env}
        began = time.monotonic()
        r = subprocess.run([str(build / "talvern-upgrade"), "-a", str(one), "-b", str(two)],
                           env=env, cwd=workdir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True, timeout=1800)
        total = time.monotonic() - began
        if r.returncode != 0:
            sys.exit(f"talvern-upgrade ended with {r.returncode}:\n{r.stdout[-3000:]}")
        # The log lines come twice (console and the error copy); keep stdout's.
        return total, streams(r.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--kib", type=int, default=512, help="size of each image")
    ap.add_argument("--chip-baud", type=int, default=115200,
                    help="chip speed at power-up (3125000 adds three failed probes per chain)")
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    with tempfile.TemporaryDirectory() as d:
        work = pathlib.Path(d)
        size = args.kib * 1024
        one, two = work / "one.bin", work / "two.bin"
        one.write_bytes(os.urandom(size))
        two.write_bytes(os.urandom(size))
        frames = size // 256 + 1
        results = {}
        for chains in (1, 2):
            total, spans = run(build, chains, one, two, args.chip_baud, work)
            rates = [frames / (end - start) for start, end in spans if end > start]
            results[chains] = (total, rates)
            print(f"{chains} chain(s): total {total:.1f} s; image streams {len(spans)}; "
                  f"pages/s per chain " + ", ".join(f"{r:.0f}" for r in rates))
        for chains, (total, rates) in results.items():
            worst = min(rates)
            print(f"{chains} chain(s): slowest stream {worst:.0f} pages/s = "
                  f"{worst / WIRE_FRAMES_PER_S:.2f} of the wire limit ({WIRE_FRAMES_PER_S:.0f}/s)")
        ratio = results[2][0] / results[1][0]
        print(f"two chains / one chain total time: {ratio:.2f} (goal < 1.3)")


if __name__ == "__main__":
    main()
