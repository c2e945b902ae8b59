"""The monitoring API of a daemon mining grin29 on the emulated board: every
command in both encodings, the figures against what the test pool and the
emulator saw, and the bad input clients can send."""
import json
import socket
import threading

import pytest

from apictl import free_port, query
from conftest import build_sanitizers
from daemonctl import wait_until

# Every command with the STATUS code a read-only client gets (None: the
# command writes nothing of its own).
COMMANDS = {
    "version": 22, "config": 33, "devs": 10, "edevs": 10, "pools": 7, "summary": 11,
    "print": None, "reject": 11, "timeout": 11, "noncenum": 16, "pgacount": 59,
    "switchpool": 45, "addpool": 45, "poolpriority": 45, "poolquota": 45, "enablepool": 45,
    "disablepool": 45, "removepool": 45, "save": 45, "quit": 45, "privileged": 45,
    "notify": None, "devdetails": None, "restart": 45, "stats": 70, "estats": 70, "check": 71,
    "failover-only": 45, "coin": 78, "debug": 45, "setconfig": 45, "usbstats": 88, "zero": 45,
    "hotplug": 45, "asccount": 104, "lcd": 7, "lockstats": 45,
}
SECTIONS = {"version": "VERSION", "config": "CONFIG", "summary": "SUMMARY", "reject": "SUMMARY",
            "timeout": "SUMMARY", "noncenum": "NONCENUM", "pgacount": "PGAS", "stats": "STATS",
            "estats": "STATS", "coin": "COIN", "asccount": "ASCS", "pools": "POOLS",
            "lcd": "POOLS"}

# Board temperatures the emulator reports, per chain and chip.
BOARD_TEMPS = {0: [41.0, 42.0, 43.0, 44.0], 1: [51.0, 52.0, 53.0, 54.0]}


def reply_text(data):
    """The reply without its NUL; it must end with exactly one."""
    assert data.endswith(b"\0"), data[-50:]
    assert b"\0" not in data[:-1]
    return data[:-1].decode()


def split_unescaped(text, sep):
    parts, cur, i = [], "", 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            cur += text[i:i + 2]
            i += 2
            continue
        if c == sep:
            parts.append(cur)
            cur = ""
        else:
            cur += c
        i += 1
    parts.append(cur)
    return parts


def plain_blocks(text):
    """A plain reply as a list of blocks, each a list of (name, value); a
    section name ("SUMMARY,") is an item without a value."""
    assert text.endswith("|"), text
    blocks = []
    for block in split_unescaped(text[:-1], "|"):
        items = []
        for part in split_unescaped(block, ","):
            name, eq, value = part.partition("=")
            items.append((name, value if eq else None))
        blocks.append(items)
    return blocks


def plain_status(text):
    status = dict(plain_blocks(text)[0])
    return int(status["Code"]), status


def ask_json(port, command, parameter=None):
    request = {"command": command}
    if parameter is not None:
        request["parameter"] = parameter
    reply = json.loads(reply_text(query(port, json.dumps(request))))
    assert isinstance(reply, dict) and reply["id"] == 1
    return reply


def start_mining(stack, name, api_bind):
    """The board with known temperatures, a pool and the daemon with its API
    on api_bind, in stack under name."""
    sim = stack.board(f"{name}-board", seed=11)
    for link, temps in BOARD_TEMPS.items():
        for chip, t in enumerate(temps):
            sim.command(f"temp {link} {chip} {t} {t + 10}")
    pool = stack.pool(f"{name}-pool", "--interval", "5", "--seed", "5")
    daemon = stack.daemon(sim, "-a", "grin29", "-o", pool.url, "-u", "api-worker", "-p", "pw",
                          "--api-bind", api_bind, "--no-color", name=name)
    return sim, pool, daemon


@pytest.fixture(scope="module")
def daemons(module_stack):
    """Both daemons of the file, started together so that their bring-ups
    overlap: one whose API answers local clients, one whose allow list
    admits another host only."""
    local = outside = free_port()
    while outside == local:
        outside = free_port()
    return (start_mining(module_stack, "local", str(local)) + (local,),
            start_mining(module_stack, "outside", f"10.255.0.1:{outside}") + (outside,))


@pytest.fixture(scope="module")
def mining(daemons):
    sim, pool, daemon, port = daemons[0]
    daemon.wait_output(f"API running in local read access mode on port {port}", 180)
    pool.wait_console("accepted share", timeout=150)
    return sim, pool, daemon, port


def test_every_command_in_both_encodings(mining):
    _, _, daemon, port = mining
    for command, code in COMMANDS.items():
        plain = reply_text(query(port, command))
        doc = ask_json(port, command)
        if code is None:
            assert plain == "", command
            assert doc == {"id": 1}, command
            continue
        assert plain_status(plain)[0] == code, (command, plain)
        assert doc["STATUS"][0]["Code"] == code, (command, doc)
        assert doc["STATUS"][0]["Description"] == "jansson 2.6"
        if code == 45:
            assert doc["STATUS"][0]["Msg"] == f"Access denied to '{command}' command"
        if command in SECTIONS:
            assert doc[SECTIONS[command]], (command, doc)
    # quit was refused: the API still answers, and the daemon mines on.
    assert plain_status(reply_text(query(port, "version")))[0] == 22
    assert daemon.proc.poll() is None


def test_joined_reply_in_both_encodings(mining):
    _, _, _, port = mining
    doc = ask_json(port, "summary+pools+summary+quit+notify+nosuch")
    assert set(doc) == {"summary", "pools", "quit", "notify", "nosuch", "id"}
    assert doc["summary"][0]["SUMMARY"][0]["Accepted"] >= 1
    assert doc["quit"][0]["STATUS"][0]["Code"] == 45
    assert doc["notify"] == [{"id": 1}]
    assert doc["nosuch"][0]["STATUS"][0]["Code"] == 14
    plain = reply_text(query(port, "version+config"))
    assert plain.startswith("CMD=version|STATUS=S,")
    assert "|CMD=config|STATUS=S," in plain


def test_figures_match_the_pool(mining):
    _, pool, _, port = mining

    def same_count():
        # The API's count and the pool's log agree once no share is in flight.
        pool_seen = len([e for e in pool.events("recv") if e.get("verdict") == "accepted"])
        summary = ask_json(port, "summary")["SUMMARY"][0]
        return (summary, pool_seen) if summary["Accepted"] == pool_seen else None

    summary, accepted = wait_until(same_count, 120, "the API's accepted count never matched the pool's",
                                 interval=0.5)
    assert accepted >= 1
    assert summary["Rejected"] == 0
    assert summary["Difficulty Accepted"] > 0
    assert summary["Elapsed"] >= 1

    doc = ask_json(port, "pools")
    assert doc["STATUS"][0]["Msg"] == "1 Pool(s)"
    (block,) = doc["POOLS"]
    assert block["POOL"] == 0
    assert block["URL"] == pool.url
    assert block["User"] == "api-worker"
    assert block["Status"] == "Alive"
    assert block["Long Poll"] == "(null)"
    assert block["Accepted"] >= accepted
    assert block["Last Share Time"] != "0"

    plain = plain_blocks(reply_text(query(port, "pools")))
    assert plain[1][0] == ("POOL", "0")
    assert dict(plain[1])["URL"] == pool.url.replace(":", ":")

    config = ask_json(port, "config")["CONFIG"][0]
    assert config["Pool Count"] == 1 and config["Strategy"] == "Failover"
    lcd = ask_json(port, "lcd")["POOLS"][0]
    assert lcd["pool"] == pool.url and lcd["user"] == "api-worker"
    version = ask_json(port, "version")["VERSION"][0]
    assert version["API"] == "3.1" and version["Type"] == "GRIN29"


def test_chains_and_temperatures_match_the_emulator(mining):
    sim, _, daemon, port = mining
    stats = ask_json(port, "stats")["STATS"]
    assert stats[0]["QXMiner"] == "2.6"
    chains = stats[1]
    assert chains["ID"] == "fpga0"
    assert chains["miner_count"] == len(sim.command("status")["chains"]) == 2
    for n in (1, 2):
        for key in ("temp_in_pcb_", "temp_in_chip_", "chain_acn", "chain_acs", "chain_hw",
                    "chain_rate", "CHAIN AVG HASHRATE"):
            assert f"{key}{n}" in chains, (key, n, chains)
    assert "temp_in_pcb_3" not in chains
    estats = plain_blocks(reply_text(query(port, "estats")))
    assert estats[1][0] == ("", None)  # the block starts with a comma
    assert ("STATS", "0") in estats[1]

    # The monitor fills the status records once its task runs.
    daemon.wait_output("task_timer_0 on pid", 60)

    def temps_read():
        s = ask_json(port, "stats")["STATS"][1]
        return s if s["temp_in_pcb_1"] != "inf--inf" else None

    s = wait_until(temps_read, 60, "the monitor never reported temperatures", interval=0.5)
    for link, temps in BOARD_TEMPS.items():
        n = link + 1
        assert s[f"temp_in_pcb_{n}"] == "%f-%f" % (min(temps), max(temps))
        assert s[f"temp_in_chip_{n}"] == "%f-%f" % (min(temps) + 10, max(temps) + 10)
        assert s[f"chain_acn{n}"] == 4


def connect_and(port, action, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        return action(s)
    finally:
        s.close()


def read_all(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data
        if not chunk:
            return data
        data += chunk


def too_long_send(s, request):
    try:
        s.sendall(request)
    except OSError:
        return b""
    data = read_all(s)
    # A reset may cut the reply short: then there is none to check.
    return data if data.endswith(b"\0") else b""


def test_bad_input(mining):
    _, pool, daemon, port = mining
    rss_before = daemon.rss_kib()

    def code_of(request):
        return plain_status(reply_text(query(port, request)))[0]

    # 0 bytes: the client ends its side at once; the empty request is unknown.
    def empty(s):
        s.shutdown(socket.SHUT_WR)
        return read_all(s)
    assert plain_status(reply_text(connect_and(port, empty)))[0] == 14

    # The longest request read at once, and longer ones (the rest is not read).
    assert code_of(b"a" * 8191) == 14
    data = connect_and(port, lambda s: too_long_send(s, b"version|" + b"x" * 9000))
    if data:
        assert plain_status(reply_text(data))[0] == 22
    assert code_of(b"version\0quit") == 22
    assert code_of(b"\xff\xfe\x80") == 14
    assert code_of("summary\n") == 14

    json_cases = [(b"{\xff}", 23), (b"[1]", 14), (b"{\"command\":\"ver\xc3\"}", 23),
                  (b"{}", 24), (b"{\"command\":[1]}", 14), (b"{\"command\":null}", 14),
                  (b"{\"command\":1.5}", 14), (b"{\"command\":{}}", 14),
                  (b"{\"command\":\"check\",\"parameter\":[1]}", 71),
                  (b"{\"command\":\"check\",\"parameter\":7}", 72),
                  (b"{\"command\":\"check\",\"parameter\":\"summary\"}", 72)]
    for request, code in json_cases:
        text = reply_text(query(port, request))
        if request.startswith(b"{"):
            assert json.loads(text)["STATUS"][0]["Code"] == code, request
        else:
            assert plain_status(text)[0] == code, request

    # Joined commands: as many as fit the 8191 bytes read, each answered.
    joined = reply_text(query(port, "+".join(["nosuch\x01"] * 900)))
    assert joined.startswith("CMD=nosuch\x01|STATUS=E,")
    assert joined.count("CMD=") == 900
    doc = json.loads(reply_text(query(port, '{"command":"' + "+".join(["a\\n"] * 1000) + '"}')))
    assert doc["a\n"][0]["STATUS"][0]["Code"] == 14
    # 10,000 of them: only the first 8191 bytes are read. The server closes
    # with the rest unread, so the client may see a reset instead of the
    # reply; what it gets is the answer to the part that was read.
    data = connect_and(port, lambda s: too_long_send(s, b'{"command":"' + b"summary+" * 10000 + b'"}'))
    if data:
        assert json.loads(reply_text(data))["STATUS"][0]["Code"] == 23
    data = connect_and(port, lambda s: too_long_send(s, b"version+" * 10000))
    if data:
        assert reply_text(data).startswith("CMD=version|STATUS=S,")

    # A client that connects and closes at once, then one that never sends:
    # the next client is still answered, the silent one gets no bytes.
    socket.create_connection(("127.0.0.1", port)).close()
    silent = socket.create_connection(("127.0.0.1", port), timeout=60)
    try:
        assert code_of("version") == 22
        assert read_all(silent) == b""
    finally:
        silent.close()

    # 200 connections at once: every one is answered.
    results = []

    def one():
        try:
            results.append(plain_status(reply_text(query(port, "summary", timeout=120)))[0])
        except Exception as e:  # noqa: BLE001  (recorded and asserted below)
            results.append(repr(e))
    threads = [threading.Thread(target=one) for _ in range(200)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [11] * 200, [r for r in results if r != 11][:5]

    # Many more requests: memory stays flat and mining goes on.
    for _ in range(1000):
        query(port, "stats+summary+pools")
    # AddressSanitizer keeps freed memory in quarantine: there the resident
    # size says nothing about leaks (its leak checker covers them instead).
    if "address" not in build_sanitizers():
        assert daemon.rss_kib() - rss_before < 8192
    before = len(pool.console)
    pool.wait_console("accepted share", timeout=120,
                      count=len([l for l in pool.console if l.startswith("accepted share")]) + 1)
    assert len(pool.console) > before
    assert daemon.proc.poll() is None


def test_clients_outside_the_allow_list_get_nothing(daemons):
    # The allow list admits one other host only: this client is refused.
    _, _, daemon, port = daemons[1]
    daemon.wait_output(f"API running in IP access mode on port {port}", 180)
    # Closed unread: the client sees the end of the stream or a reset.
    for request in (b"version", b'{"command":"summary"}'):
        assert connect_and(port, lambda s: too_long_send(s, request)) == b""
    assert daemon.proc.poll() is None
