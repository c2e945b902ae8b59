"""The Debian packages of the build's architecture: built from the tree,
clean for lintian, installed into a throw-away root with dpkg --root (the
maintainer scripts run outside it, with DPKG_ROOT set, so nothing reaches
this machine's own system), the installed programs run, and removal and
purge leave nothing but what Debian policy keeps."""
import os
import pathlib
import re
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from runner import RUNNER, command, program_env, scaled
from simctl import Sim


def build_architecture():
    """The Debian architecture of the build under test (its daemon's ELF
    machine: 40 is 32-bit ARM)."""
    machine = int.from_bytes((BUILD_DIR / "talvern").read_bytes()[18:20], "little")
    if machine == 40:
        return "armhf"
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


ARCH = build_architecture()
VERSION = subprocess.run(["dpkg-parsechangelog", "-l", str(SOURCE_DIR / "debian" / "changelog"),
                          "-S", "Version"], capture_output=True, text=True, check=True).stdout.strip()
PACKAGES = ["talvern", "talvern-emulator"]


@pytest.fixture(scope="module")
def debs():
    """The two packages, built once for the file into BUILD/deb, or the ones
    `make deb` already built when TALVERN_DEB_DIR names its directory."""
    if os.environ.get("TALVERN_DEB_DIR"):
        given = pathlib.Path(os.environ["TALVERN_DEB_DIR"])
        return {name: given / f"{name}_{VERSION}_{ARCH}.deb" for name in PACKAGES}
    out = BUILD_DIR / "deb"
    result = subprocess.run([str(SOURCE_DIR / "tools" / "build-debs.sh"), str(out), ARCH],
                            capture_output=True, text=True, timeout=3600,
                            env={**os.environ, "LINTIAN": "0"})
    assert result.returncode == 0, result.stdout + result.stderr
    return {name: out / f"{name}_{VERSION}_{ARCH}.deb" for name in PACKAGES}


def dpkg(root, *args):
    return subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless",
                           "--force-depends", "--force-architecture", *args],
                          capture_output=True, text=True, timeout=300)


def contents(deb):
    """path -> mode text of every entry of a package."""
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True,
                             check=True).stdout
    entries = {}
    for line in listing.splitlines():
        fields = line.split(None, 5)
        entries[fields[5].split(" -> ")[0].lstrip(".")] = fields[0]
    return entries


def leftovers(root):
    """Everything under root but dpkg's own database and the empty
    directories the test made."""
    found = []
    for path in sorted(root.rglob("*")):
        rel = "/" + str(path.relative_to(root))
        if rel.startswith("/var/lib/dpkg"):
            continue
        if path.is_dir() and not path.is_symlink():
            continue
        found.append(rel)
    return found


def test_lintian_finds_nothing(debs):
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level",
                             ">=warning", *map(str, debs.values())],
                            capture_output=True, text=True, timeout=scaled(600))
    assert result.returncode == 0, result.stdout + result.stderr


def test_packages_hold_what_they_should(debs, tmp_path):
    main = contents(debs["talvern"])
    for path in ["/usr/bin/talvern", "/usr/bin/talvern-upgrade", "/lib/systemd/system/talvern.service",
                 "/usr/share/man/man1/talvern.1.gz", "/usr/share/man/man5/talvern.conf.5.gz",
                 "/usr/share/man/man8/talvern-upgrade.8.gz"]:
        assert path in main, f"{path} missing from the talvern package: {sorted(main)}"
    # Pool passwords live in the settings: root's alone, and the operator's.
    assert main["/etc/talvern/talvern.conf"] == "-rw-------"
    assert not [p for p in main if "talvern-sim" in p or "testpool" in p]
    emulator = contents(debs["talvern-emulator"])
    for path in ["/usr/bin/talvern-sim", "/usr/bin/talvern-testpool",
                 "/usr/share/man/man1/talvern-sim.1.gz"]:
        assert path in emulator, f"{path} missing from talvern-emulator: {sorted(emulator)}"

    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(debs["talvern"]), str(control)], check=True)
    assert (control / "conffiles").read_text().split() == ["/etc/talvern/talvern.conf"]
    postinst = (control / "postinst").read_text()
    # Enabled on the first install but never started there (no pool yet);
    # an upgrade restarts a running daemon.
    assert "deb-systemd-helper enable 'talvern.service'" in postinst
    assert not re.search(r"deb-systemd-invoke (start|restart)", postinst)
    assert re.search(r"if \[ -n \"\$2\" \]; then\s+deb-systemd-invoke try-restart '?talvern\.service",
                     postinst), postinst


@pytest.mark.skipif(os.geteuid() != 0, reason="dpkg installs as root (make test runs as root)")
def test_install_run_upgrade_remove_and_purge(debs, tmp_path):
    root = tmp_path / "root"
    for d in ["var/lib/dpkg/updates", "var/lib/dpkg/info"]:
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    result = dpkg(root, "-i", *map(str, debs.values()))
    assert result.returncode == 0, result.stdout + result.stderr

    # Enabled, through the throw-away root's own links.
    wants = root / "etc/systemd/system/multi-user.target.wants/talvern.service"
    assert wants.is_symlink() and os.readlink(wants) == "/lib/systemd/system/talvern.service"
    settings = root / "etc/talvern/talvern.conf"
    assert settings.stat().st_mode & 0o777 == 0o600

    # The installed programs run (an armhf package under the emulator).
    usage = subprocess.run(command(root / "usr/bin/talvern", "--help"), capture_output=True,
                           text=True, timeout=scaled(30), env=program_env(tmp_path))
    assert usage.returncode == 0 and "--config" in usage.stdout, usage.stdout + usage.stderr
    upgrade = subprocess.run(command(root / "usr/bin/talvern-upgrade", "--help"),
                             capture_output=True, text=True, timeout=scaled(30),
                             env=program_env(tmp_path))
    assert upgrade.returncode == 0 and "--bitfile1" in upgrade.stdout, upgrade.stdout
    with Sim(root / "usr/bin/talvern-sim", tmp_path / "board", "--chips", "2") as sim:
        # It serves the register bus: a read of the first word is answered.
        assert pathlib.Path(sim.bus_path).is_socket()
        assert isinstance(sim.read(0), int)
    if not RUNNER:
        pool = subprocess.run([str(root / "usr/bin/talvern-testpool"), "--help"],
                              capture_output=True, text=True, timeout=60)
        assert pool.returncode == 0 and "--algo" in pool.stdout, pool.stdout + pool.stderr

    # An upgrade (here: the same packages again) keeps the operator's settings.
    settings.write_text('{"url": "stratum+tcp://mine.example:1"}\n')
    result = dpkg(root, "-i", *map(str, debs.values()))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "mine.example" in settings.read_text()

    # Removed: the settings stay (conffiles live until the purge), and so
    # does the service's enablement state (masked while the program is gone).
    result = dpkg(root, "-r", *PACKAGES)
    assert result.returncode == 0, result.stdout + result.stderr
    kept = leftovers(root)
    assert "/etc/talvern/talvern.conf" in kept
    assert [p for p in kept if p != "/etc/talvern/talvern.conf" and not p.startswith(
        ("/etc/systemd/system/", "/var/lib/systemd/deb-systemd-helper-"))] == [], kept
    result = dpkg(root, "-P", *PACKAGES)
    assert result.returncode == 0, result.stdout + result.stderr
    assert leftovers(root) == []
