"""talvern-sim as an operator meets it: the command line, the files and the
environment it prints, the control socket, the register bus, and a clean
stop."""
import json
import signal
import subprocess

import pytest

from simctl import Sim, command_frame

# Link 0 on the second board family: free space word 96 (bits 31..24),
# transmit control 100 and data 101, receive count 124 (bits 25..16),
# receive control 132 and data 133.
FREE_SPACE, TX_CONTROL, TX_DATA = 96, 100, 101
RX_COUNT, RX_CONTROL, RX_DATA = 124, 132, 133


@pytest.fixture
def sim(sim_bin, tmp_path):
    s = Sim(sim_bin, tmp_path / "board", "--timing", "off", "--slots", "0,2", "--chips", "2")
    s.start()
    yield s
    s.stop()


def test_help_and_bad_options(sim_bin):
    r = subprocess.run([str(sim_bin), "--help"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 0
    for option in ("--dir DIR", "--family q3|q5", "--slots LIST", "--chips N",
                   "--chip-baud RATE", "--timing on|off", "--faults FILE", "--seed N"):
        assert option in r.stdout
    r = subprocess.run([str(sim_bin), "--dir", "x", "--family", "q9"],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert "bad value for --family: q9" in r.stderr
    assert r.stdout == ""


def test_prints_the_environment_then_ready(sim):
    d = sim.dir.resolve()
    assert sim.lines == [f"export TALVERN_FPGA_DEVICE={d}/fpga.sock",
                         f"export HAL_CONFIG_PATH={d}",
                         f"export TALVERN_GPIO_ROOT={d}/gpio",
                         f"export TALVERN_LCD_PATH={d}/lcd",
                         "ready"]
    assert (d / "fpga.sock").is_socket()
    assert (d / "control.sock").is_socket()


def test_board_description_and_gpio_tree(sim):
    conf = json.loads((sim.dir / "hal_conf.json").read_text())
    assert [c["id"] for c in conf["chain"]] == [0, 2]
    assert all(set(c) == {"id", "uart", "plug", "reset"} for c in conf["chain"])
    assert len(conf["fan"]) >= 1
    gpio = sim.dir / "gpio"
    assert (gpio / "export").is_file() and (gpio / "unexport").is_file()
    for number in (conf["red"], conf["green"], conf["reset"], conf["ipreport"], 954, 955):
        assert (gpio / f"gpio{number}" / "value").read_text() == "0\n"
        assert (gpio / f"gpio{number}" / "direction").read_text() in ("in\n", "out\n")


def test_control_socket(sim):
    assert sim.command("ping") == {"ok": True}
    status = sim.command({"cmd": "status"})
    assert status["family"] == "q5"
    assert [c["link"] for c in status["chains"]] == [0, 2]
    assert sim.command("chip 2 1 dead") == {"ok": True}
    assert sim.command("chips 2 1")["chips"][0]["health"] == "dead"
    reply = sim.command("chip 1 0 dead")
    assert reply == {"ok": False, "error": "no chain on link 1"}


def test_register_bus_and_a_chain(sim):
    assert sim.read(2) == 0b101  # plug mask of slots 0 and 2
    # Read register 0 of all chips on link 0: the frame goes out as data
    # words, first byte in bits 31..24, then the length with bit 31.
    frame = command_frame(0x52, [0x00, 0x00])
    assert frame.hex() == "55aa520500000a"
    assert sim.read(FREE_SPACE) >> 24 == 255
    padded = frame + bytes(-len(frame) % 4)
    for i in range(0, len(padded), 4):
        sim.write(TX_DATA, int.from_bytes(padded[i:i + 4], "big"))
    sim.write(TX_CONTROL, 0x80000000 | len(frame))
    count = (sim.read(RX_COUNT) >> 16) & 0x3FF
    assert count == 20  # two chips, ten bytes each
    sim.write(RX_CONTROL, 0x80000000 | count)
    data = b"".join(sim.read(RX_DATA).to_bytes(4, "big") for _ in range(count // 4 + 1))[:count]
    assert data[:3] == bytes([0xAA, 0x55, 0x08]) and data[10:13] == bytes([0xAA, 0x55, 0x08])
    traffic = sim.command("traffic 0")["frames"]
    assert traffic[0] == {"t_us": traffic[0]["t_us"], "dir": "host", "hex": frame.hex()}
    assert [f["dir"] for f in traffic[1:]] == ["chip", "chip"]


def test_a_second_emulator_on_the_same_directory_is_refused(sim, sim_bin):
    r = subprocess.run([str(sim_bin), "--dir", str(sim.dir)], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1
    assert "another emulator serves" in r.stderr
    assert sim.command("ping") == {"ok": True}


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stops_cleanly_on_a_signal(sim_bin, tmp_path, sig):
    s = Sim(sim_bin, tmp_path / "board", "--timing", "off").start()
    assert s.command("ping") == {"ok": True}
    assert s.stop(sig) == 0
    assert not (tmp_path / "board" / "fpga.sock").exists()
    assert not (tmp_path / "board" / "control.sock").exists()


def _send(sim, frame):
    padded = frame + bytes(-len(frame) % 4)
    for i in range(0, len(padded), 4):
        sim.write(TX_DATA, int.from_bytes(padded[i:i + 4], "big"))
    sim.write(TX_CONTROL, 0x80000000 | len(frame))


def test_events_timeline_lines_up_works_and_replies(sim_bin, tmp_path):
    import binascii
    import time
    events = tmp_path / "events.jsonl"
    with Sim(sim_bin, tmp_path / "board", "--timing", "off", "--slots", "0", "--chips", "1",
             "--events", events) as sim:
        _send(sim, command_frame(0x51, [0x00, 0x50, 0, 0, 0, 1]))  # cores on, all chips
        assert sim.command("rate 0 0 1000")["ok"]
        payload = bytes(range(238)) + bytes(8)
        body = bytes([0x20, len(payload), 7]) + payload
        _send(sim, b"\x55\xaa" + body + binascii.crc_hqx(body, 0xFFFF).to_bytes(2, "big"))
        deadline = time.monotonic() + 10
        while (sim.read(RX_COUNT) >> 16) & 0x3FF < 183:
            assert time.monotonic() < deadline, "no grin29 answer"
            time.sleep(0.01)
        sim.write(RX_CONTROL, 0x80000000 | 183)
        reply = b"".join(sim.read(RX_DATA).to_bytes(4, "big") for _ in range(46))[:183]
    lines = [json.loads(line) for line in events.read_text().splitlines()]
    work = [e for e in lines if e["event"] == "work"]
    assert work == [{"t": work[0]["t"], "event": "work", "link": 0, "slot": "7",
                     "head": bytes(range(16)).hex()}]
    nonce = reply[3:11].hex()
    arrived = [e for e in lines if e["event"] == "reply" and e["nonce"] == nonce]
    read = [e for e in lines if e["event"] == "read" and e["nonce"] == nonce]
    assert len(arrived) == 1 and len(read) == 1
    assert work[0]["t"] <= arrived[0]["t"] <= read[0]["t"] <= time.time()
