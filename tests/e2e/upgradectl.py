"""What the upgrade tests share: talvern-upgrade run as an operator runs it
against the emulated board, test images and the emulator's account of what
each chip holds afterwards."""
import re
import subprocess

import pytest

from conftest import built_program
from runner import program_env, timing_env

FATAL = re.compile(r"^talvern-upgrade\((\d+)\) : Upgrade error (-?\d+) pid \d+ tid \d+$", re.M)


def fnv64(data, h=0xcbf29ce484222325):
    for b in data:
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def frames_sent(size):
    """Content frames sent: the end of an image is noticed only after a
    read that comes up short, so a whole number of pages gets a zero page."""
    return size // 256 + 1


def image_bytes(size, seed):
    return bytes((i * 131 + seed * 17 + (i >> 8)) & 0xFF for i in range(size))


@pytest.fixture(scope="module")
def upgrade_bin():
    return built_program("talvern-upgrade")


@pytest.fixture
def board(stack):
    """Two hash boards of four chips; the chips come up at 115200."""
    return stack.sim("board", "--timing", "off", "--slots", "0,1", "--chip-baud", "115200")


def run_upgrade(upgrade_bin, sim, cwd, *args, timeout=300, extra_env=None, real_timing=False):
    """Runs the tool to its end with the test timings (runner.timing_env),
    or the production ones when real_timing is set."""
    env = program_env(cwd, **timing_env(real_timing), **(extra_env or {}))
    if sim is not None:
        env.update(sim.env)
    return subprocess.run([str(upgrade_bin), *[str(a) for a in args]], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)


def write_images(tmp_path, size1, size2):
    one, two = image_bytes(size1, 1), image_bytes(size2, 2)
    (tmp_path / "one.bin").write_bytes(one)
    (tmp_path / "two.bin").write_bytes(two)
    return one, two


def expect_images(sim, header_page, one, two):
    """Every even chip holds image 1, every odd chip image 2, whole and
    with a good CRC status."""
    chips = sim.command("flash * *")["chips"]
    assert len(chips) == 8
    for chip in chips:
        want = one if chip["position"] % 2 == 0 else two
        held = {i["header_page"]: i for i in chip["images"]}
        assert header_page in held, chip
        image = held[header_page]
        padded = want + bytes(frames_sent(len(want)) * 256 - len(want))
        assert image["pages"] == frames_sent(len(want))
        assert image["digest"] == f"{fnv64(padded):016x}", chip
        assert image["complete"] and image["ok"], chip
        assert chip["crc_good"], chip
        assert chip["mode"] == "normal"


def expect_fatal(r, step, code):
    assert r.returncode == 255, r.stdout[-3000:]
    fatal = FATAL.search(r.stdout)
    assert fatal, r.stdout[-3000:]
    assert (int(fatal.group(1)), int(fatal.group(2))) == (step, code)
    assert "upgrade bitfiles complete" not in r.stdout
