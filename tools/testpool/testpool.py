#!/usr/bin/env python3
"""Test mining pool: issues jobs, judges shares, and misbehaves on request.

    python3 tools/testpool/testpool.py --algo grin29 --port 3333

See the "Test pool" section of docs/emulator.md for the options, the control
commands and the event log.
"""

import argparse
import asyncio
import importlib
import pathlib
import ssl
import sys

HERE = pathlib.Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import server  # noqa: E402  (needs the path above)


def dialects():
    """Each dialect_<algo>.py beside this file is one --algo choice."""
    return sorted(p.stem[len("dialect_"):] for p in HERE.glob("dialect_*.py"))


def _count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("must be 0 or more")
    return value


def _port(text):
    value = int(text)
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("must be 0 to 65535")
    return value


def _positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be 1 or more")
    return value


def _seconds(text):
    value = float(text)
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more")
    return value


def _difficulty(text):
    value = _count(text)
    if value > server.DIFFICULTY_MAX:
        raise argparse.ArgumentTypeError("must be at most %d" % server.DIFFICULTY_MAX)
    return value


def _oversized(text):
    value = int(text)
    if not server.OVERSIZED_MIN <= value <= server.OVERSIZED_MAX:
        raise argparse.ArgumentTypeError(
            "must be %d to %d bytes" % (server.OVERSIZED_MIN, server.OVERSIZED_MAX))
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="testpool", description="Test mining pool for operators and tests.")
    p.add_argument("--algo", choices=dialects(), default="grin29",
                   help="pool dialect (default grin29)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=_port, default=0, help="TCP port; 0 picks a free one (default)")
    p.add_argument("--interval", type=_seconds, metavar="SECONDS", default=30.0,
                   help="seconds between new jobs; 0 = only on request (default 30)")
    p.add_argument("--difficulty", type=_difficulty, metavar="N", default=1, help="share difficulty (default 1)")
    p.add_argument("--height", type=_count, metavar="N", default=1, help="height of the first job (default 1)")
    p.add_argument("--keep-jobs", type=_positive, metavar="N", default=4,
                   help="jobs that still take shares, the current one included (default 4)")
    p.add_argument("--seed", type=int, metavar="N", help="seed for job contents (default: random)")
    p.add_argument("--log", metavar="FILE", help="append JSON-lines events to FILE")
    p.add_argument("--control", metavar="PATH", help="Unix socket for control commands")
    p.add_argument("--tls-cert", metavar="FILE", help="serve TLS with this certificate chain")
    p.add_argument("--tls-key", metavar="FILE", help="private key of --tls-cert")
    p.add_argument("--duration", type=_seconds, metavar="SECONDS", help="exit after this many seconds")
    p.add_argument("--max-line", type=_positive, metavar="BYTES", default=65536,
                   help="longest line accepted from a miner, in bytes (default 65536)")
    bad = p.add_argument_group("misbehaviour")
    bad.add_argument("--refuse-logins", action="store_true", help="refuse every login")
    bad.add_argument("--silent-after-lines", type=_count, metavar="N",
                     help="stop sending anything on a connection once N lines were answered")
    bad.add_argument("--silent-after-seconds", type=_seconds, metavar="S",
                     help="stop sending anything on a connection S seconds after it opened")
    bad.add_argument("--drop-after-lines", type=_count, metavar="N",
                     help="close a connection once N lines were answered")
    bad.add_argument("--malformed-after-lines", type=_count, metavar="N",
                     help="send one malformed line once N lines were answered (0: on connect)")
    bad.add_argument("--oversized-size", type=_oversized, metavar="BYTES",
                     help="send one well-formed line of BYTES bytes on each connection")
    bad.add_argument("--oversized-after-lines", type=_count, default=1, metavar="N",
                     help="when to send the oversized line (default: after the first line)")
    opts = p.parse_args(argv)
    if (opts.tls_cert is None) != (opts.tls_key is None):
        p.error("--tls-cert and --tls-key go together")
    opts.dialect = importlib.import_module("dialect_" + opts.algo)
    if opts.dialect.NEEDS_TLS and opts.tls_cert is None:
        p.error("--algo %s needs --tls-cert and --tls-key" % opts.algo)
    return opts


def main(argv=None):
    opts = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return asyncio.run(server.run(opts, opts.dialect))
    except (OSError, ssl.SSLError) as exc:
        print("testpool: %s" % exc, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
