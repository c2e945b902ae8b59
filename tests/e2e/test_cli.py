"""The daemon's command line as an operator meets it."""
import json

import pytest

from conftest import SOURCE_DIR

HINT = "Try `TALVERN_MINER --help' for more information.\n"


def expected_usage():
    # The usage text is kept verbatim in docs/operators.md; the program prints it
    # followed by one more newline.
    readme = (SOURCE_DIR / "docs" / "operators.md").read_text()
    start = readme.index("Usage: TALVERN [OPTIONS]")
    end = readme.index("```", start)
    return readme[start:end] + "\n"


def test_help_prints_usage_and_exits_0(run_talvern):
    r = run_talvern("--help")
    assert r.returncode == 0
    assert r.stdout == expected_usage()


def test_version_report(run_talvern):
    r = run_talvern("-V")
    assert r.returncode == 0
    assert r.stdout.startswith(" built with GCC 4.7.4")
    assert "jansson/2.6 \n" in r.stdout


@pytest.mark.parametrize("args", [
    ["--algo", "beam2"],
    ["--retries", "-2"],
    ["--timeout", "100000"],
    ["--cert", "x"],
    ["--bogus"],
    ["-o", "127.0.0.1:3333", "-u", "w", "stray"],
    ["--pools", "x"],
    ["--diff-factor", "0"],
])
def test_option_errors_exit_1_with_hint(run_talvern, args):
    r = run_talvern(*args)
    assert r.returncode == 1
    assert r.stderr.endswith(HINT)


def test_no_pool_and_no_default_config(run_talvern):
    r = run_talvern("--no-color")
    assert r.returncode == 1
    assert "Need to specify at least one pool server." in r.stdout
    assert "Pool setup failed" in r.stdout
    assert r.stderr.endswith(HINT)


def test_default_config_in_home_is_used(run_talvern, tmp_path):
    conf = tmp_path / ".dravenor"
    conf.mkdir()
    (conf / "dravenor-conf.json").write_text(json.dumps(
        {"algo": "vbk", "pools": [{"url": "127.0.0.1:1", "user": "w"}], "debug": True}))
    r = run_talvern("--no-color", "-D")
    # The pool list is valid, so start-up gets past the pool check.
    assert "Using config" in r.stdout
    assert "release version" in r.stdout
    assert "Need to specify at least one pool server." not in r.stdout

