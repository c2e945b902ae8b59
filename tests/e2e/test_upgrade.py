"""talvern-upgrade against the emulated board: two images into every chain
in boot and func mode, the emulator's own account of what each chip holds,
and the fatal line and status 255 for bad input and failing hardware."""
import pytest

from runner import REAL_TIMING
from simctl import Sim
# board and upgrade_bin are fixtures: imported, pytest finds them here.
from upgradectl import (FATAL, board, expect_fatal, expect_images, run_upgrade,  # noqa: F401
                        upgrade_bin, write_images)

# One run keeps the production pauses, so that a fault in them cannot hide
# behind the shortened ones the others take.
@pytest.mark.parametrize("mode_args,sizes,header_page,real_timing", [
    (["-m", "boot"], (66560, 513), 0, False),      # 65 KiB and a page and a byte
    (["-mode", "func"], (3000, 300), 0x10000, True),
    (["-m", "turbo"], (1, 256), 0, False),         # unknown mode: boot stays
])
def test_two_images_into_two_chains(upgrade_bin, board, tmp_path, mode_args, sizes, header_page,
                                    real_timing):
    one, two = write_images(tmp_path, *sizes)
    r = run_upgrade(upgrade_bin, board, tmp_path, "-a", "one.bin", "-b", "two.bin", *mode_args,
                    real_timing=real_timing)
    assert r.returncode == 0, r.stdout[-3000:]
    assert ("TALVERN_PAUSE_SCALE=" in r.stdout) != (real_timing or REAL_TIMING), r.stdout[-3000:]
    assert "upgrade bitfiles complete" in r.stdout
    assert not FATAL.search(r.stdout)
    assert "pic init failed" not in r.stdout
    if mode_args[1] == "turbo":
        assert "unsupport update mode: turbo\n" in r.stdout
    first = 0x10000 * 256 // 65536 if header_page else 0
    assert f"upgrade_erase_flash, sector_id:{first}, count:" in r.stdout
    assert "baudrate\tdivide\n115200    \t00001ac0\n" in r.stdout
    expect_images(board, header_page, one, two)
    for pic in board.command("pic")["pics"]:
        assert pic["mode"] == "app" and pic["dc_dc"] and pic["beats"] >= 1, pic


def test_backup_holds_each_image_once(upgrade_bin, board, tmp_path):
    one, two = write_images(tmp_path, 700, 256)
    r = run_upgrade(upgrade_bin, board, tmp_path, "--bitfile1", "one.bin", "--bitfile2",
                    "two.bin", "-B")
    assert r.returncode == 0, r.stdout[-3000:]
    assert (tmp_path / "one.bin.bak").read_bytes() == one
    assert (tmp_path / "two.bin.bak").read_bytes() == two


def test_chips_at_the_working_speed_are_found_by_the_probe(upgrade_bin, sim_bin, tmp_path):
    with Sim(sim_bin, tmp_path / "board", "--timing", "off", "--slots", "0,1") as sim:
        one, two = write_images(tmp_path, 500, 600)
        r = run_upgrade(upgrade_bin, sim, tmp_path, "-a", "one.bin", "-b", "two.bin")
        assert r.returncode == 0, r.stdout[-3000:]
        assert r.stdout.count("current baudrate 3125000 bps") >= 2
        expect_images(sim, 0, one, two)


def bad_input_cases(tmp_path):
    (tmp_path / "empty.bin").write_bytes(b"")
    (tmp_path / "ok.bin").write_bytes(b"x" * 300)
    (tmp_path / "adir").mkdir()
    long_path = "p" * 124
    return [
        (["-a", "missing.bin", "-b", "ok.bin"], "open missing.bin failed, No such file or directory",
         853),
        (["-a", "ok.bin", "-b", "adir"], "open adir failed, Is a directory", 853),
        (["-a", "empty.bin", "-b", "ok.bin"], "open empty.bin failed, empty image", 853),
        (["-a", "ok.bin"], "open  failed, No such file or directory", 853),
        (["-a", long_path, "-b", "ok.bin"], "bitfile path too long (124 characters, at most 123)",
         None),
        (["-a", "ok.bin", "-b", "ok.bin", "-c", "0"], "input chip_no 0 error\n", None),
        (["-a", "ok.bin", "-b", "ok.bin", "-c", "10000"], "input chip_no 10000 error\n", None),
    ]


def test_bad_input_is_refused_before_the_hardware(upgrade_bin, tmp_path):
    for args, message, step in bad_input_cases(tmp_path):
        r = run_upgrade(upgrade_bin, None, tmp_path, *args, timeout=30)
        assert r.returncode == 255, (args, r.stdout)
        assert message in r.stdout, (args, r.stdout)
        fatal = FATAL.search(r.stdout)
        if step is None:
            assert fatal is None
        else:
            assert fatal and fatal.group(1) == str(step) and fatal.group(2) == "1"
        assert "query_device_num" not in r.stdout


def test_no_chain_plugged(upgrade_bin, sim_bin, tmp_path):
    write_images(tmp_path, 300, 40)
    with Sim(sim_bin, tmp_path / "board", "--timing", "off", "--slots", "") as sim:
        r = run_upgrade(upgrade_bin, sim, tmp_path, "-a", "one.bin", "-b", "two.bin", timeout=60)
    assert r.returncode == 255
    assert "query_device_num no device found 0" in r.stdout


def test_silent_pic_is_reported_and_the_upgrade_goes_on(upgrade_bin, board, tmp_path):
    one, two = write_images(tmp_path, 1000, 1000)
    board.command("pic 1 silent")
    r = run_upgrade(upgrade_bin, board, tmp_path, "-a", "one.bin", "-b", "two.bin")
    assert r.returncode == 0, r.stdout[-3000:]
    assert "pic init failed, err:0!!!" in r.stdout
    assert "reset_PIC16F1704_pic i2c-slave" in r.stdout
    expect_images(board, 0, one, two)


@pytest.mark.parametrize("fault,step,code", [
    ("pic 1 dead", 708, 2),                 # board unpowered: no chip answers any probe
    ("flashfault 0 1 bad_crc", 750, 4),
    ("flashfault 1 2 drop 3", 750, 4),      # a chip drops out mid-write
])
def test_hardware_faults_end_with_the_fatal_line(upgrade_bin, board, tmp_path, fault, step, code):
    write_images(tmp_path, 2000, 1500)
    assert board.command(fault)["ok"]
    # A stuck erase is given up after 3 s instead of 100.
    r = run_upgrade(upgrade_bin, board, tmp_path, "-a", "one.bin", "-b", "two.bin", timeout=400,
                    extra_env={"TALVERN_UPGRADE_ERASE_LIMIT_SECONDS": "3"})
    expect_fatal(r, step, code)
    # The other chain (or this one) is left in update mode, and the run says so.
    assert "left in update mode: run the upgrade again" in r.stdout
    assert "stuck-erase limit 3 s (TALVERN_UPGRADE_ERASE_LIMIT_SECONDS)" in r.stdout
    if step == 708:
        assert "pic init failed, err:0!!!" in r.stdout
        assert "upgrade_check_baud not match baudrate" in r.stdout
