"""Starts talvern-sim as an operator would and talks to it: the control
socket (one command line, one JSON reply line) and the FPGA register bus."""
import json
import os
import pathlib
import select
import signal
import socket
import struct
import subprocess
import time

from runner import command, die_with_test, scaled


class SimError(RuntimeError):
    pass


class Sim:
    """One emulator on a directory. Use as a context manager, or call
    start() and stop(); stop() is safe to call more than once."""

    def __init__(self, binary, directory, *args):
        self.binary = str(binary)
        self.dir = pathlib.Path(directory)
        self.args = [str(a) for a in args]
        self.proc = None
        self.env = {}
        self.lines = []
        self._bus = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self, timeout=30):
        timeout = scaled(timeout)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.log_path = self.dir.parent / (self.dir.name + "-sim.log")
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen(command(self.binary, "--dir", self.dir, *self.args),
                                     stdout=subprocess.PIPE, stderr=log, preexec_fn=die_with_test)
        log.close()
        # Raw reads: a buffered reader would hide lines from select.
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        pending = b""
        while True:
            if time.monotonic() > deadline:
                self.stop()
                raise SimError("talvern-sim did not get ready")
            ready, _, _ = select.select([fd], [], [], 0.1)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                code = self.proc.wait()
                self.proc.stdout.close()
                self.proc = None
                raise SimError(f"talvern-sim ended with {code}: {self.log_path.read_text()}")
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                line = line.decode()
                self.lines.append(line)
                if line == "ready":
                    return self
                if line.startswith("export "):
                    name, _, value = line[len("export "):].partition("=")
                    self.env[name] = value

    @property
    def bus_path(self):
        return self.env["TALVERN_FPGA_DEVICE"]

    @property
    def control_path(self):
        return str(self.dir / "control.sock")

    def command(self, line):
        """Runs one control command (a string, or a dict sent as JSON) and
        returns the decoded reply."""
        if isinstance(line, dict):
            line = json.dumps(line)
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(self.control_path)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        return json.loads(reply)

    def _bus_socket(self):
        if self._bus is None:
            self._bus = socket.socket(socket.AF_UNIX)
            self._bus.connect(self.bus_path)
        return self._bus

    def read(self, word):
        """Reads a 32-bit register by word number."""
        s = self._bus_socket()
        s.sendall(b"R" + struct.pack("<I", word))
        data = b""
        while len(data) < 4:
            chunk = s.recv(4 - len(data))
            if not chunk:
                raise SimError("register bus closed")
            data += chunk
        return struct.unpack("<I", data)[0]

    def write(self, word, value):
        self._bus_socket().sendall(b"W" + struct.pack("<II", word, value))

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Ends the emulator with sig; returns its exit status."""
        if self._bus is not None:
            self._bus.close()
            self._bus = None
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        code = self.proc.returncode
        self.proc = None
        return code


def crc5(data, bits):
    """CRC-5 of the chip line: polynomial 0x05, register from 0x1F, most
    significant bit first."""
    reg = 0x1F
    for i in range(bits):
        bit = (data[i // 8] >> (7 - i % 8)) & 1
        top = (reg >> 4) & 1
        reg = (reg << 1) & 0x1F
        if top ^ bit:
            reg ^= 0x05
    return reg


def command_frame(cmd, operands):
    frame = bytes([0x55, 0xAA, cmd, len(operands) + 3]) + bytes(operands)
    return frame + bytes([crc5(frame[2:], (frame[3] - 1) * 8)])
