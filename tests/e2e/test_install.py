"""`make install` lays the programs of a build out as a controller takes
them: the programs stripped, a service unit that starts the daemon from its
settings in /etc, and example settings with two pools."""
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR
from runner import command, scaled

PROGRAMS = ["talvern"] + (["talvern-upgrade"] if (SOURCE_DIR / "upgrade" / "main.cpp").exists()
                          else [])
PAGES = ["man1/talvern.1", "man5/talvern.conf.5"] + (
    ["man8/talvern-upgrade.8"] if "talvern-upgrade" in PROGRAMS else [])


# What an outer make or the caller's shell may set that would change where
# the install goes.
INSTALL_VARIABLES = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DESTDIR", "PREFIX", "SYSCONFDIR",
                     "UNITDIR", "STRIP", "INSTALL_BUILD"}


def make_install(*variables, build=BUILD_DIR, **env):
    """`make install` of the build with the given make variables."""
    clean = {k: v for k, v in os.environ.items() if k not in INSTALL_VARIABLES}
    return subprocess.run(["make", "-s", "-C", str(SOURCE_DIR), "install",
                           f"INSTALL_BUILD={build}", *variables],
                          capture_output=True, text=True, timeout=120, env={**clean, **env})


def elf_sections(path):
    """The machine number and the section names of an ELF file."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"\x7fELF", f"{path} is not an ELF file"
    wide = data[4] == 2
    machine = struct.unpack_from("<H", data, 18)[0]
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)

    def header(i):
        base = shoff + i * shentsize
        if wide:
            name, = struct.unpack_from("<I", data, base)
            offset, = struct.unpack_from("<Q", data, base + 0x18)
        else:
            name, = struct.unpack_from("<I", data, base)
            offset, = struct.unpack_from("<I", data, base + 0x10)
        return name, offset

    names_at = header(shstrndx)[1]
    names = set()
    for i in range(shnum):
        start = names_at + header(i)[0]
        names.add(data[start:data.index(b"\0", start)].decode())
    return machine, names


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


@pytest.mark.parametrize("prefix", ["/usr", None])
def test_install_lays_out_a_controller_tree(tmp_path, prefix):
    stage = tmp_path / "stage"
    result = make_install(f"DESTDIR={stage}", *([f"PREFIX={prefix}"] if prefix else []))
    assert result.returncode == 0, result.stderr
    prefix = (prefix or "/usr/local").lstrip("/")
    unit_path = f"{prefix}/lib/systemd/system/talvern.service"
    assert files_under(stage) == sorted(
        [f"{prefix}/bin/{p}" for p in PROGRAMS] +
        [f"{prefix}/share/man/{page}" for page in PAGES] +
        [unit_path, "etc/talvern/talvern.conf", f"{prefix}/share/talvern/talvern.conf.example"])

    for p in PROGRAMS:
        installed = stage / prefix / "bin" / p
        assert os.access(installed, os.X_OK)
        machine, sections = elf_sections(installed)
        assert machine == elf_sections(BUILD_DIR / p)[0]
        assert not sections & {".symtab", ".debug_info"}, f"{p} is not stripped"

    # Pool passwords live in the settings: root's alone.
    assert (stage / "etc/talvern/talvern.conf").stat().st_mode & 0o777 == 0o600
    unit = (stage / unit_path).read_text()
    assert f"\nExecStart=/{prefix}/bin/talvern --syslog --config /etc/talvern/talvern.conf\n" \
        in unit
    for line in ["Restart=on-failure", "NoNewPrivileges=yes", "CapabilityBoundingSet=",
                 "WantedBy=multi-user.target"]:
        assert f"\n{line}\n" in unit
    assert "background" not in re.findall(r"^ExecStart=.*$", unit, re.M)[0]

    # The installed daemon runs.
    version = subprocess.run(command(stage / prefix / "bin" / "talvern", "--version"),
                             capture_output=True, text=True, timeout=scaled(20))
    assert version.returncode == 0 and "jansson/" in version.stdout


def test_install_keeps_the_operators_settings(tmp_path):
    stage = tmp_path / "stage"
    assert make_install(f"DESTDIR={stage}", "PREFIX=/usr").returncode == 0
    settings = stage / "etc/talvern/talvern.conf"
    settings.write_text('{"url": "stratum+tcp://mine.example:1", "user": "me"}\n')
    result = make_install(f"DESTDIR={stage}", "PREFIX=/usr")
    assert result.returncode == 0, result.stderr
    assert "mine.example" in settings.read_text()
    assert json.loads((stage / "usr/share/talvern/talvern.conf.example").read_text())["pools"]


def test_install_refuses_a_build_without_programs(tmp_path):
    stage = tmp_path / "stage"
    empty = tmp_path / "empty-build"
    empty.mkdir()
    result = make_install(f"DESTDIR={stage}", build=empty)
    assert result.returncode != 0
    assert "talvern is missing" in result.stderr
    assert not stage.exists()


def test_example_settings_name_two_pools_the_daemon_accepts(tmp_path, run_talvern):
    example = SOURCE_DIR / "dist" / "talvern.conf"
    settings = json.loads(example.read_text())
    options = set(re.findall(r"--([a-z-]+)", run_talvern("--help").stdout)) | {"pools"}
    assert set(settings) <= options
    assert len(settings["pools"]) == 2
    for pool in settings["pools"]:
        assert set(pool) == {"url", "user", "pass"}
        assert re.fullmatch(r"stratum\+tcp://[a-z0-9.-]+:\d+", pool["url"])

    # Loaded by the daemon, the two pools pass its checks: it goes on to the
    # hardware, which is absent here, and ends there quietly.
    result = run_talvern("--config", str(example), "--no-color", timeout=scaled(60),
                         env={"TALVERN_FPGA_DEVICE": str(tmp_path / "no-such-device")})
    assert "release version" in result.stdout, result.stdout + result.stderr
    assert "pool" not in result.stderr.lower()
    assert str(example) not in result.stderr


def test_service_unit_passes_systemd_verification(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not available on this machine")
    # Installed at its real place (no DESTDIR), so the verifier finds the
    # program the unit starts.
    root = tmp_path / "root"
    result = make_install(f"PREFIX={root}/usr", SYSCONFDIR=f"{root}/etc")
    assert result.returncode == 0, result.stderr
    # The manual pages the unit names are looked up where this install put them.
    verify = subprocess.run([analyze, "verify", str(root / "usr/lib/systemd/system/talvern.service")],
                            capture_output=True, text=True, timeout=120,
                            env={**os.environ, "MANPATH": str(root / "usr/share/man")})
    # Stepped restart delays are newer than some service managers; those
    # ignore the two keys and keep the fixed delay.
    complaints = [line for line in (verify.stdout + verify.stderr).splitlines()
                  if line and not re.search(r"Unknown key '(RestartSteps|RestartMaxDelaySec)'",
                                            line)]
    assert verify.returncode == 0 and not complaints, complaints
