"""The daemon against a hostile operator and hostile clients: bad option and
configuration values end with a message naming the option, a second daemon
on a busy board is refused, and silent API clients cost the others nothing,
on IPv4 and IPv6 alike."""
import json
import os
import socket
import subprocess
import time

import pytest

from apictl import free_port, query
from conftest import BUILD_DIR
from daemonctl import Daemon, start_board, wait_until
from poolctl import PoolProcess
from runner import command, program_env, scaled

HINT = "Try `TALVERN_MINER --help' for more information.\n"

# (command-line options, configuration file contents or None, text the
# refusal must contain).
BAD_VALUES = [
    (["--api-bind", "70000"], None, "--api-bind -- '70000'"),
    (["--api-bind", " 3399"], None, "--api-bind -- ' 3399'"),
    (["--api-bind", "+3399"], None, "--api-bind -- '+3399'"),
    (["--api-bind", "abc"], None, "--api-bind -- 'abc'"),
    (["--api-bind", "127.0.0.1:65536"], None, "from 0 to 65535"),
    (["-r", "abc"], None, "--retries -- 'abc' (not a number)"),
    (["--retry-pause", "-5"], None, "--retry-pause -- '-5' (out of range 1 to 9999)"),
    (["--diff-factor", "0"], None, "--diff-factor -- '0'"),
    (["--diff-factor", "nan"], None, "--diff-factor -- 'nan'"),
    ([], {"retries": 1e30}, "--retries -- '1000000000000000019884624838656"),
    ([], {"retries": "abc"}, "--retries -- 'abc' (not a number)"),
    ([], {"retry-pause": -5}, "--retry-pause -- '-5'"),
    # 2^32 + 300: its low 32 bits alone would be a valid timeout.
    ([], {"timeout": 4294967596}, "--timeout -- '4294967596' (out of range 1 to 99999)"),
    ([], {"diff-factor": 0}, "--diff-factor -- '0'"),
    ([], {"debug": "yes"}, 'invalid value for "debug"'),
]


@pytest.mark.parametrize("args,config,message", BAD_VALUES)
def test_bad_values_are_named(run_talvern, tmp_path, args, config, message):
    if config is not None:
        path = tmp_path / "bad.json"
        path.write_text(json.dumps(config))
        args = [*args, "-c", str(path)]
    r = run_talvern("--no-color", *args)
    assert r.returncode == 1, r.stdout + r.stderr
    assert message in r.stderr, r.stderr
    assert r.stderr.endswith(HINT)


def test_configuration_that_is_no_file_is_refused(run_talvern, tmp_path):
    fifo = tmp_path / "conf.fifo"
    os.mkfifo(fifo)
    # No writer ever opens the FIFO: reading it would wait for ever.
    r = run_talvern("--no-color", "-c", str(fifo), timeout=scaled(30))
    assert r.returncode == 1
    assert f"Configuration file {fifo} is not a regular file" in r.stderr
    r = run_talvern("--no-color", "-c", str(tmp_path), timeout=scaled(30))
    assert r.returncode == 1
    assert "is not a regular file" in r.stderr


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def mining(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hostile")
    board = start_board(tmp / "board")
    pool = daemon = None
    try:
        pool = PoolProcess(tmp / "pool", "--interval", "5", "--seed", "5").start()
        port = free_port()
        daemon = Daemon(board, tmp, "-a", "grin29", "-o", pool.url, "-u", "worker", "-p", "x",
                        "--retry-pause", "1", "--api-bind", str(port), "--no-color")
        daemon.wait_output(f"API running in local read access mode on port {port}", scaled(240))
        yield board, daemon, port, tmp
    finally:
        if daemon:
            daemon.stop()
        if pool:
            pool.stop()
        board.stop()


def summary_code(data):
    assert data.endswith(b"\0"), data[-50:]
    return data.decode(errors="replace")


def test_silent_clients_cost_the_others_nothing(mining):
    _, daemon, port, _ = mining
    idle = [socket.create_connection(("127.0.0.1", port), timeout=scaled(30)) for _ in range(50)]
    try:
        started = time.monotonic()
        reply = summary_code(query(port, "summary"))
        took = time.monotonic() - started
        assert "Code=11,Msg=Summary" in reply, reply
        # Served one after another, 50 silent clients held it for 150 s;
        # the bound is generous for a loaded machine.
        assert took < scaled(10), f"summary took {took:.1f} s behind 50 idle clients"

        # Each silent client is still closed unanswered after its time.
        for s in idle:
            s.settimeout(scaled(30))
            assert s.recv(100) == b""
    finally:
        for s in idle:
            s.close()
    assert daemon.proc.poll() is None


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback on this machine")
def test_ipv6_loopback_is_served(mining):
    _, _, port, _ = mining
    with socket.create_connection(("::1", port), timeout=scaled(30)) as s:
        s.sendall(b"summary")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    assert "Code=11,Msg=Summary" in summary_code(data)


def test_second_daemon_on_the_board_is_refused(mining):
    board, daemon, _, tmp = mining
    second = tmp / "second"
    second.mkdir()
    r = subprocess.run(command(BUILD_DIR / "talvern", "-a", "grin29", "-o", "127.0.0.1:1", "-u",
                               "w", "--api-bind", "0", "--no-color"),
                       capture_output=True, text=True, timeout=scaled(60),
                       env=program_env(second, **board.env))
    assert r.returncode == 1, r.stdout[-2000:]
    assert f"board in use by process {daemon.proc.pid}" in r.stdout + r.stderr
    # The first daemon mines on.
    assert daemon.proc.poll() is None


def test_no_error_logged_without_one(mining):
    _, daemon, port, _ = mining
    # Privileged commands a read-only client is denied.
    for request in ("privileged", "setconfig|queue,5", '{"command":"zero","parameter":"all,false"}'):
        reply = summary_code(query(port, request))
        assert "Code=45" in reply or '"Code":45' in reply, reply
    out = daemon.output()
    assert "already exported" in out  # the fans' ports, exported by the board files
    assert "access error" not in out


@pytest.mark.parametrize("given", ["4x", "abc", "-1"])
def test_upgrade_chip_count_error_names_what_was_given(tmp_path, given):
    r = subprocess.run(command(BUILD_DIR / "talvern-upgrade", "-a", "x.bin", "-b", "x.bin", "-c",
                               given),
                       capture_output=True, text=True, timeout=scaled(30),
                       env=program_env(tmp_path), cwd=tmp_path)
    assert r.returncode == 255
    assert f"input chip_no {given} error\n" in r.stdout
