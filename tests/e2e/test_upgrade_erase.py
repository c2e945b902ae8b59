"""talvern-upgrade on a chip whose flash erase never ends: the fatal line
and status 255 once the erase limit has passed. Its own file, so that the
limit's wait runs beside the other upgrade tests."""
# board and upgrade_bin are fixtures: imported, pytest finds them here.
from upgradectl import board, expect_fatal, run_upgrade, upgrade_bin, write_images  # noqa: F401


def test_stuck_erase_ends_with_the_fatal_line(upgrade_bin, board, tmp_path):
    write_images(tmp_path, 2000, 1500)
    assert board.command("flashfault 0 2 erase_stuck")["ok"]
    # The stuck-erase limit is shortened from 100 s to 3 s.
    r = run_upgrade(upgrade_bin, board, tmp_path, "-a", "one.bin", "-b", "two.bin", timeout=400,
                    extra_env={"TALVERN_UPGRADE_ERASE_LIMIT_SECONDS": "3"})
    expect_fatal(r, 726, 5)
    # The other chain (or this one) is left in update mode, and the run says so.
    assert "left in update mode: run the upgrade again" in r.stdout
    assert "stuck-erase limit 3 s (TALVERN_UPGRADE_ERASE_LIMIT_SECONDS)" in r.stdout
    assert "erase flash, use 3000 ms failed!" in r.stdout
