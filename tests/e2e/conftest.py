"""Fixtures that run the real programs of a build as an operator would."""
import os
import pathlib
import subprocess

import pytest

from runner import command, program_env

SOURCE_DIR = pathlib.Path(os.environ.get("TALVERN_SOURCE_DIR",
                                         pathlib.Path(__file__).resolve().parents[2]))
BUILD_DIR = pathlib.Path(os.environ.get("TALVERN_BUILD_DIR", SOURCE_DIR / "build"))


def build_sanitizers():
    """The sanitizers the build under test was made with ("" for none)."""
    try:
        cache = (BUILD_DIR / "CMakeCache.txt").read_text(errors="replace")
    except OSError:
        return ""
    for line in cache.splitlines():
        if line.startswith("TALVERN_SANITIZE:"):
            return line.partition("=")[2]
    return ""


def built_program(name):
    """The path of a program of the build; the test fails when it is missing."""
    path = BUILD_DIR / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build first (make build)")
    return path


@pytest.fixture(scope="session")
def talvern_bin():
    return built_program("talvern")


@pytest.fixture(scope="session")
def sim_bin():
    return built_program("talvern-sim")


@pytest.fixture
def run_talvern(talvern_bin, tmp_path):
    """Runs the daemon to completion with HOME in a scratch directory, so no
    operator configuration file on this machine takes part."""
    def run(*args, timeout=20, env=None, cwd=None):
        full_env = program_env(tmp_path, **(env or {}))
        return subprocess.run(command(talvern_bin, *args), capture_output=True, text=True,
                              timeout=timeout, env=full_env, cwd=cwd or tmp_path)
    return run


@pytest.fixture
def stack(tmp_path):
    """Boards, pools and daemons for one test, stopped after it (daemons
    first); see daemonctl.Stack."""
    from daemonctl import Stack  # daemonctl imports this module
    started = Stack(tmp_path)
    yield started
    started.close()


@pytest.fixture(scope="module")
def module_stack(tmp_path_factory, request):
    """A bring-up shared by the tests of a module that do not disturb each
    other; stopped after the module's last test."""
    from daemonctl import Stack
    started = Stack(tmp_path_factory.mktemp(request.module.__name__.removeprefix("test_")))
    yield started
    started.close()
