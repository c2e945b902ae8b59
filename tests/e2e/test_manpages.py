"""The manual pages: every option a program's --help shows has an entry in
its page, the settings page names every key of the example settings, and
every page renders without a formatter warning."""
import json
import re
import shutil
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, built_program
from runner import command, program_env, scaled

# program -> its page (the source under man/, the roff in BUILD/man/)
PAGES = {"talvern": "talvern.1", "talvern-sim": "talvern-sim.1"}
if (SOURCE_DIR / "upgrade" / "main.cpp").exists():
    PAGES["talvern-upgrade"] = "talvern-upgrade.8"
ALL_PAGES = [*PAGES.values(), "talvern.conf.5"]

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9_-]*)")


def help_options(text):
    """The options of a --help text: the names at the start of its option
    lines (an option line starts with blanks and a dash)."""
    found = set()
    for line in text.splitlines():
        if re.match(r"\s+-", line):
            # The option column ends at the first gap of two blanks; a
            # description that follows one blank only brings no option names.
            found.update(OPTION.findall(re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]))
    return found


def page_entries(page):
    """The options a page documents: the bold names of its entry lines."""
    text = (SOURCE_DIR / "man" / f"{page}.scd").read_text()
    found = set()
    for line in text.splitlines():
        if line.startswith("*-"):
            found.update(re.findall(r"\*(--?[A-Za-z][A-Za-z0-9_-]*)", line))
    return found


@pytest.mark.parametrize("program", sorted(PAGES))
def test_every_help_option_has_a_manual_entry(program, tmp_path):
    result = subprocess.run(command(built_program(program), "--help"), capture_output=True,
                            text=True, timeout=scaled(30), env=program_env(tmp_path))
    assert result.returncode == 0, result.stdout + result.stderr
    options = help_options(result.stdout)
    assert {"--help"} <= options, f"no options found in {program} --help:\n{result.stdout}"
    missing = sorted(options - page_entries(PAGES[program]))
    assert not missing, (f"{program}: option(s) {', '.join(missing)} of --help have no entry in "
                         f"man/{PAGES[program]}.scd")


def test_settings_page_names_every_example_key():
    keys = set(json.loads((SOURCE_DIR / "dist" / "talvern.conf").read_text()))
    keys |= {k for pool in json.loads((SOURCE_DIR / "dist" / "talvern.conf").read_text())["pools"]
             for k in pool}
    text = (SOURCE_DIR / "man" / "talvern.conf.5.scd").read_text()
    entries = set(re.findall(r"^\s*\*([a-z-]+)\*\s*$", text, re.M))
    assert keys <= entries, f"keys without an entry in man/talvern.conf.5.scd: {keys - entries}"


@pytest.mark.parametrize("page", ALL_PAGES)
def test_page_renders_cleanly(page, tmp_path):
    roff = BUILD_DIR / "man" / page
    assert roff.exists(), f"{roff} is missing: build first (make build)"
    name = page.rsplit(".", 1)[0]
    groff = shutil.which("groff")
    if groff:
        check = subprocess.run([groff, "-man", "-ww", "-z", str(roff)], capture_output=True,
                               text=True, timeout=60)
        assert check.returncode == 0 and not check.stderr, check.stderr
    man = shutil.which("man")
    if not man:
        pytest.skip("man is not installed")
    shown = subprocess.run([man, "-l", str(roff)], capture_output=True, text=True, timeout=60,
                           env=program_env(tmp_path, MANPAGER="cat", PAGER="cat", MANWIDTH="80"))
    assert shown.returncode == 0, shown.stderr
    assert re.search(rf"^NAME\s*\n\s*{re.escape(name)} - ", shown.stdout, re.M), shown.stdout[:400]
