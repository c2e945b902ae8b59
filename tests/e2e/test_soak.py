"""The short soak: tools/soak.py for two minutes, every fault of its table at
least once (pool drops, refusals, silence, garbage, fail-over and back, a dead
chip, a stalled link, corrupt replies, a dead sensor, a stopped fan, a warm
room, SIGHUP, SIGTERM and a restart), so that its accounting of every answer,
its growth fit and its report keep working as the programs change."""
import os
import subprocess
import sys

from conftest import BUILD_DIR, SOURCE_DIR
from runner import scaled


def test_a_two_minute_soak_passes_every_check_and_writes_its_report(tmp_path):
    env = {**os.environ, "SOAK_SECONDS": "120", "SOAK_SEED": "1"}
    run = subprocess.run([sys.executable, str(SOURCE_DIR / "tools" / "soak.py"), "--build",
                          str(BUILD_DIR), "--dir", str(tmp_path / "soak")],
                         env=env, capture_output=True, text=True, timeout=scaled(900))
    report_path = tmp_path / "soak" / "report.txt"
    report = report_path.read_text() if report_path.exists() else ""
    assert run.returncode == 0, report + run.stdout[-3000:] + run.stderr[-3000:]
    assert "RESULT: PASS" in report
    for fault in ("pool 0 down, pool 1 on", "chip dies", "link stalls", "fan stops",
                  "room +15 C", "SIGTERM + restart"):
        assert fault in report, report
    assert (tmp_path / "soak" / "soak.png").stat().st_size > 0
