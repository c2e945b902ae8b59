"""How the programs of the build under test are started.

A cross build (the controller's armhf binaries) runs here through a
user-mode emulator: TALVERN_RUNNER holds its command line, for example
"qemu-arm", and TALVERN_TIME_SCALE stretches the
deadlines of the waits that depend on how fast the programs run. Both are
unset for a native build.

The daemon's and the upgrade tool's fixed hardware pauses are shortened in
tests through TEST_TIMING (see timing_env); TALVERN_E2E_REAL_TIMING=1 runs
every test with the production timings instead."""
import ctypes
import os
import shlex
import signal

RUNNER = shlex.split(os.environ.get("TALVERN_RUNNER", ""))
TIME_SCALE = max(1.0, float(os.environ.get("TALVERN_TIME_SCALE", "1") or 1))

# The test settings of the programs' fixed waits: the hardware pauses at a
# tenth of their length. Programs that do not know a setting ignore it.
TEST_TIMING = {"TALVERN_PAUSE_SCALE": "0.1"}
REAL_TIMING = os.environ.get("TALVERN_E2E_REAL_TIMING", "") == "1"


def command(program, *args):
    """The command line that runs program of the build with args (bytes are
    passed as they are, for arguments that are not text)."""
    return [*RUNNER, str(program), *(a if isinstance(a, bytes) else str(a) for a in args)]


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def die_with_test():
    """For Popen's preexec_fn: the program gets SIGTERM when the test process
    ends, however it ends. A test runner's time-out kills the test without
    its clean-up, which would leave its emulator, pool and daemon running."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def program_env(home, **extra):
    """The environment a program of the build starts with: a search path, a
    scratch HOME (so no operator configuration on this machine takes part)
    and the sanitizer settings of the run, so that a sanitizer build stops
    at its first finding in any program, not only in the test process."""
    sanitizers = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), **sanitizers,
            **{name: str(value) for name, value in extra.items()}}


def scaled(seconds):
    """A deadline of `seconds` on a native build, stretched for emulation."""
    return seconds * TIME_SCALE


def timing_env(real=False, **overrides):
    """The timing settings a program under test starts with: TEST_TIMING and
    overrides, or nothing when real (or TALVERN_E2E_REAL_TIMING) asks for the
    production timings."""
    if real or REAL_TIMING:
        return {}
    return {**TEST_TIMING, **overrides}
