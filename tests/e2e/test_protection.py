"""The machine protects itself, on the emulated board: a chain held at the
temperature limit stops alone while the fans go to full speed and the other
chain mines on, and comes back once cool; stopped fans stop every chain
until they turn again; a chain that trips too often stays off; a dead chip
neither freezes its chain's temperature nor hides in the chip text; bad
protection settings are refused."""
import json

import pytest

from apictl import free_port, query
from conftest import BUILD_DIR
from daemonctl import Daemon, wait_until
from poolctl import PoolProcess
from runner import scaled
from simctl import Sim

# The protection windows, shortened for the test: the recovery and blind
# windows last WINDOW seconds and trips are counted over 60 windows.
WINDOW = 4


def stats(port):
    text = query(port, json.dumps({"command": "stats"})).decode(errors="replace").rstrip("\0")
    return json.loads(text)["STATS"][1]


def guard(port, chain):
    return stats(port)[f"chain_guard{chain + 1}"]


def works(board, link):
    """Work packets the chain's chips have taken so far."""
    return sum(c["counters"]["works"] for c in board.command(f"chips {link}")["chips"])


def takes_work(board, link):
    """True once the chain's chips take new work."""
    before = works(board, link)
    return lambda: works(board, link) > before


@pytest.fixture(scope="module")
def machine(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("protect")
    board = Sim(BUILD_DIR / "talvern-sim", tmp / "board", "--slots", "0,1", "--chips", "4",
                "--seed", "13")
    board.start()
    pool = PoolProcess(tmp / "pool", "--interval", "5", "--seed", "5").start()
    port = free_port()
    env = {"TALVERN_PROTECT_WINDOW_SECONDS": str(WINDOW),
           "TALVERN_MONITOR_CHIP_STATUS_MS": "5000"}
    daemon = Daemon(board, tmp, "-a", "grin29", "-o", pool.url, "-u", "worker1", "-p", "x",
                    "--retry-pause", "1", "--api-bind", str(port), "--no-color", extra_env=env)
    try:
        daemon.wait_output("task_timer_0 on pid", timeout=scaled(240))
        pool.wait_console("accepted share", timeout=scaled(150))
        assert "protection windows shortened to 4 s" in daemon.output()
        yield board, daemon, port
    finally:
        daemon.stop()
        pool.stop()
        board.stop()


def test_a_chain_at_the_limit_stops_alone_and_comes_back_when_cool(machine):
    board, daemon, port = machine
    board.command("temp 0 * 60 100")  # the dies at the limit
    daemon.wait_output("chain 0 stopped: too hot (100.0 C, limit 100 C)", timeout=scaled(30))
    daemon.wait_output("temperature detected too high", timeout=scaled(30))
    assert daemon.count("chain 0 stopped") == 1, "one error line per event"
    wait_until(lambda: board.command("cooling")["duty"] == 100, scaled(30), "fans not at full")
    assert guard(port, 0).startswith("stopped: too hot")
    assert guard(port, 1) == "ok"
    wait_until(takes_work(board, 1), scaled(60), "chain 1 stopped mining too")
    # Chain 0's chips were reset: none of them hashes while it is held.
    assert all(c["work"] is None or c["cores"] == 0 for c in board.command("chips 0")["chips"])

    board.command("temp 0 * 60 84")  # below the limit minus the 15 degree margin
    daemon.wait_output("chain 0 cooled below 85 C", timeout=scaled(60))
    wait_until(lambda: guard(port, 0) == "ok", scaled(30), "chain 0 still shown as stopped")
    wait_until(takes_work(board, 0), scaled(60), "chain 0 did not mine again")
    assert daemon.count("chain 0 stopped") == 1


def test_stopped_fans_stop_every_chain_until_they_turn(machine):
    board, daemon, port = machine
    stops = [daemon.count(f"chain {c} stopped") for c in (0, 1)]
    board.command("fan * stopped")
    daemon.wait_output("every fan below 300 rpm", timeout=scaled(60))
    for c in (0, 1):
        daemon.wait_output(f"chain {c} stopped: fans below 300 rpm", timeout=scaled(30))
        assert daemon.count(f"chain {c} stopped") == stops[c] + 1
    daemon.wait_output("fan speed slow", timeout=scaled(30))
    assert board.command("cooling")["duty"] == 100
    wait_until(lambda: guard(port, 1).startswith("stopped: fans"), scaled(30), "API silent")

    recovered = [daemon.count(f"chain {c} cooled below") for c in (0, 1)]
    board.command("fan * ok")
    for c in (0, 1):
        daemon.wait_output(f"chain {c} cooled below", timeout=scaled(90), count=recovered[c] + 1)
        wait_until(takes_work(board, c), scaled(60), f"chain {c} did not mine again")


def test_a_chain_that_trips_too_often_stays_off(machine):
    board, daemon, port = machine
    # Chain 0 trips again and again until it is locked out; that takes more
    # than three trips within the (shortened) hour.
    for _ in range(6):
        if "chain 0 off until restart" in daemon.output():
            break
        stops = daemon.count("chain 0 stopped") + daemon.count("chain 0 off until restart")
        board.command("temp 0 * 60 105")
        wait_until(lambda: daemon.count("chain 0 stopped") +
                   daemon.count("chain 0 off until restart") > stops, scaled(30), "no trip")
        if "chain 0 off until restart" in daemon.output():
            break
        cooled = daemon.count("chain 0 cooled below")
        board.command("temp 0 * 60 60")
        daemon.wait_output("chain 0 cooled below", timeout=scaled(60), count=cooled + 1)
    assert "chain 0 off until restart" in daemon.output()
    assert daemon.count("chain 0 stopped") >= 3, "locked out before its fourth trip"
    assert guard(port, 0).startswith("off until restart")

    # Both cool; chain 1 trips and comes back, chain 0 does not.
    board.command("temp 0 * 60 60")
    cooled = daemon.count("chain 1 cooled below")
    board.command("temp 1 * 60 101")
    daemon.wait_output("chain 1 stopped: too hot", timeout=scaled(30),
                       count=daemon.count("chain 1 stopped: too hot") + 1)
    board.command("temp 1 * 60 60")
    daemon.wait_output("chain 1 cooled below", timeout=scaled(60), count=cooled + 1)
    assert guard(port, 0).startswith("off until restart")
    after = daemon.output().split("chain 0 off until restart", 1)[1]
    assert "chain 0 cooled below" not in after


def test_a_dead_chip_keeps_its_chains_temperature_honest_and_is_reported(machine):
    board, daemon, port = machine
    for chip in range(3):
        board.command(f"temp 1 {chip} 71 81")
    board.command("chip 1 3 dead")
    daemon.wait_output("chain 1 chip 3: temperature sensor does not answer", timeout=scaled(30))

    def honest():
        s = stats(port)
        return (s["temp_in_pcb_2"] == "71.000000-71.000000" and
                s["temp_in_chip_2"] == "81.000000-81.000000")
    wait_until(honest, scaled(30), lambda: f"frozen or averaged-in temperature: {stats(port)}")

    def reported():
        s = stats(port)
        # "X" while it is in the chain's bitmask, "#" once a set-up (a
        # recovery earlier in this file) no longer finds it.
        return s["chain_acs2"][3:4] in ("X", "#") and s["chain_acn2"] <= 3
    wait_until(reported, scaled(60), lambda: f"the dead chip is not shown: {stats(port)}")
    daemon.wait_output("chain 1 hashrate chip status event happen", timeout=scaled(30))
    # The chain mines on with the three chips left.
    wait_until(takes_work(board, 1), scaled(60), "chain 1 stopped mining")


BAD_SETTINGS = [
    (["--temp-limit", "hot"], "--temp-limit: 'hot' is not a whole number of degrees from 0 to 150"),
    (["--temp-limit", "151"], "--temp-limit: '151' is not a whole number"),
    (["--temp-limit", "-1"], "--temp-limit: '-1' is not a whole number"),
    (["--temp-limit", "90C"], "--temp-limit: '90C' is not a whole number"),
    (["--fan-floor", ""], "--fan-floor: '' is not a whole number of rpm from 0 to 30000"),
    (["--fan-floor", "40000"], "--fan-floor: '40000' is not a whole number"),
    ({"temp-limit": "warm"}, "--temp-limit: 'warm' is not a whole number"),
    ({"fan-floor": -5}, "--fan-floor: '-5' is not a whole number"),
]


@pytest.mark.parametrize("setting,message", BAD_SETTINGS)
def test_bad_protection_settings_are_refused(run_talvern, tmp_path, setting, message):
    if isinstance(setting, dict):
        conf = tmp_path / "conf.json"
        conf.write_text(json.dumps({**setting, "url": "stratum+tcp://127.0.0.1:1", "user": "u"}))
        args = ["-c", str(conf)]
    else:
        args = [*setting, "-o", "stratum+tcp://127.0.0.1:1", "-u", "u"]
    result = run_talvern(*args)
    assert result.returncode == 1, (result.stdout, result.stderr)
    assert message in result.stderr + result.stdout
