"""talvern-upgrade beyond the four-chip board: every chip count writes the
image of each chip's parity, an image that never ends or is no file is
refused with bounded memory, a board that another program holds is
refused, and a PIC that falls silent during a run is reported once."""
import fcntl
import os
import re
import subprocess
import time

import pytest

from conftest import build_sanitizers, built_program
from daemonctl import wait_until
from runner import command, die_with_test, program_env, scaled
from simctl import Sim
from upgradectl import FATAL, fnv64, frames_sent, image_bytes


@pytest.fixture(scope="module")
def upgrade_bin():
    return built_program("talvern-upgrade")


def one_chain(sim_bin, directory, chips):
    """One hash board with one chain of `chips` chips, coming up at 115200."""
    return Sim(sim_bin, directory, "--timing", "off", "--slots", "0", "--chips", str(chips),
               "--chip-baud", "115200")


# The tool's idle pauses at a tenth: these tests are about what the chips
# end up holding, which the pauses' lengths do not change on the emulator.
FAST = {"TALVERN_PAUSE_SCALE": "0.1"}


def upgrade(upgrade_bin, cwd, env, *args, timeout=300):
    return subprocess.run(command(upgrade_bin, *args), cwd=cwd,
                          env=program_env(cwd, **FAST, **env),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=scaled(timeout))


@pytest.mark.parametrize("chips", [1, 3, 4, 5, 8])
def test_every_chip_gets_the_image_of_its_parity(upgrade_bin, sim_bin, tmp_path, chips):
    one, two = image_bytes(1000, 1), image_bytes(700, 2)
    (tmp_path / "one.bin").write_bytes(one)
    (tmp_path / "two.bin").write_bytes(two)
    with one_chain(sim_bin, tmp_path / "board", chips) as sim:
        r = upgrade(upgrade_bin, tmp_path, sim.env, "-a", "one.bin", "-b", "two.bin", "-c", chips)
        assert r.returncode == 0, r.stdout[-3000:]
        assert not FATAL.search(r.stdout)
        held = sim.command("flash * *")["chips"]
    assert [c["position"] for c in held] == list(range(chips))
    for chip in held:
        want = one if chip["position"] % 2 == 0 else two
        padded = want + bytes(frames_sent(len(want)) * 256 - len(want))
        assert [(i["header_page"], i["pages"], i["digest"], i["complete"], i["ok"])
                for i in chip["images"]] == \
            [(0, frames_sent(len(want)), f"{fnv64(padded):016x}", True, True)], chip
        assert chip["crc_good"] and chip["mode"] == "normal", chip


def run_measured(args, cwd, timeout):
    """Runs the tool; returns its status, its output and its peak resident
    size in KiB (from the kernel's account of this one child)."""
    out = cwd / "out.txt"
    with open(out, "w") as sink:
        proc = subprocess.Popen(command(*args), cwd=cwd, env=program_env(cwd), stdout=sink,
                                stderr=subprocess.STDOUT, preexec_fn=die_with_test)
    deadline = time.monotonic() + scaled(timeout)
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return proc.returncode, out.read_text(errors="replace"), usage.ru_maxrss
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            pytest.fail(f"{args}: no end within {timeout} s: {out.read_text(errors='replace')}")
        time.sleep(0.05)


def test_images_that_never_end_or_are_no_file(upgrade_bin, tmp_path):
    (tmp_path / "ok.bin").write_bytes(b"x" * 300)
    os.mkfifo(tmp_path / "silent.fifo")
    os.mkfifo(tmp_path / "busy.fifo")
    # A writer that never closes: held read-write, so the FIFO never ends.
    busy = os.open(tmp_path / "busy.fifo", os.O_RDWR | os.O_NONBLOCK)
    os.write(busy, b"\0" * 4096)
    with open(tmp_path / "huge.bin", "wb") as f:   # sparse: 1 GiB that takes no room
        f.truncate(1 << 30)
    cases = [
        ("/dev/zero", "open /dev/zero failed, not a regular file"),
        ("silent.fifo", "open silent.fifo failed, not a regular file"),
        ("busy.fifo", "open busy.fifo failed, not a regular file"),
        ("huge.bin", "open huge.bin failed, image larger than its flash region"),
    ]
    try:
        for image, message in cases:
            for args in (["-a", image, "-b", "ok.bin"], ["-a", "ok.bin", "-b", image]):
                status, out, peak_kb = run_measured([upgrade_bin, *args], tmp_path, 60)
                assert status == 255, (args, out)
                assert message in out, (args, out)
                fatal = FATAL.search(out)
                assert fatal and (fatal.group(1), fatal.group(2)) == ("853", "1"), (args, out)
                assert "query_device_num" not in out
                if not build_sanitizers():
                    # The read stops one byte past the flash region (16 MiB):
                    # an unbounded read of these takes gigabytes.
                    assert peak_kb < 100 * 1024, (args, peak_kb)
    finally:
        os.close(busy)


def test_board_held_by_another_program_is_refused(upgrade_bin, sim_bin, tmp_path):
    """The lock beside the FPGA device, as a mining daemon holds it: the tool
    names the holder and leaves the board alone; once it is free the tool
    takes it with its own process id."""
    one, two = image_bytes(300, 1), image_bytes(300, 2)
    (tmp_path / "one.bin").write_bytes(one)
    (tmp_path / "two.bin").write_bytes(two)
    with one_chain(sim_bin, tmp_path / "board", 2) as sim:
        lock_path = sim.env["TALVERN_FPGA_DEVICE"] + ".lock"
        holder = os.open(lock_path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.write(holder, f"{os.getpid()}\n".encode())
            r = upgrade(upgrade_bin, tmp_path, sim.env, "-a", "one.bin", "-b", "two.bin",
                        "-c", "2", timeout=60)
            assert r.returncode == 1, r.stdout[-3000:]
            assert f"board in use by process {os.getpid()}" in r.stdout
            assert "query_device_num" not in r.stdout
            assert [c["mode"] for c in sim.command("flash * *")["chips"]] == ["normal"] * 2
            assert [p["beats"] for p in sim.command("pic")["pics"]] == [0]
        finally:
            os.close(holder)
        r = upgrade(upgrade_bin, tmp_path, sim.env, "-a", "one.bin", "-b", "two.bin", "-c", "2")
        assert r.returncode == 0, r.stdout[-3000:]
        assert re.fullmatch(r"\d+\n", open(lock_path).read())


def test_pic_falling_silent_mid_run_is_logged_once(upgrade_bin, sim_bin, tmp_path):
    """The erase never finishes (the run stays busy for 100 s); the PIC falls
    silent once it has taken a beat; two failed beats later its silence has
    been logged exactly once."""
    (tmp_path / "one.bin").write_bytes(image_bytes(300, 1))
    (tmp_path / "two.bin").write_bytes(image_bytes(300, 2))
    silent_line = "PIC of chain 0 does not answer its heart beat"
    with one_chain(sim_bin, tmp_path / "board", 2) as sim:
        assert sim.command("flashfault 0 0 erase_stuck")["ok"]
        out = tmp_path / "out.txt"
        with open(out, "w") as sink:
            proc = subprocess.Popen(
                command(upgrade_bin, "-a", "one.bin", "-b", "two.bin", "-c", "2"),
                cwd=tmp_path, env=program_env(tmp_path, **FAST, **sim.env), stdout=sink,
                stderr=subprocess.STDOUT, preexec_fn=die_with_test)
        try:
            text = lambda: out.read_text(errors="replace")
            wait_until(lambda: "upgrade_erase_flash" in text(), scaled(60),
                       lambda: "the erase never started: " + text()[-3000:])
            assert sim.command("pic")["pics"][0]["beats"] >= 1
            assert silent_line not in text()
            assert sim.command("pic 0 silent")["ok"]
            # Beats come every 10 s: the second failed one shows the line is
            # not repeated.
            wait_until(lambda: text().count("heart_beat_PIC16F1704 chain") >= 2, scaled(60),
                       lambda: "no second failed beat: " + text()[-3000:])
            assert proc.poll() is None, "the run ended before the erase limit"
            # The logger writes each line twice (console and standard output).
            lines = [l for l in text().splitlines() if silent_line in l]
            assert len(set(lines)) == 1, lines
        finally:
            proc.terminate()
            proc.wait()


def test_more_chips_than_a_chain_has_addresses_is_refused(upgrade_bin, tmp_path):
    """257 chips would all get address 0, and protection by position could
    no longer keep the two images apart: refused before the hardware."""
    (tmp_path / "ok.bin").write_bytes(b"x" * 300)
    for chips, refused in [(256, False), (257, True), (9999, True)]:
        r = upgrade(upgrade_bin, tmp_path, {"TALVERN_FPGA_DEVICE": str(tmp_path / "none.sock")},
                    "-a", "ok.bin", "-b", "ok.bin", "-c", chips, timeout=60)
        assert f"input chip_no {chips}\n" in r.stdout
        line = f"chip_no {chips}: a chain has 256 chip addresses, more chips cannot be told apart"
        assert (line in r.stdout) == refused, r.stdout
        # 256 goes on to the board, which is not there.
        assert ("query_device_num" in r.stdout) != refused, r.stdout
        assert r.returncode == 255
