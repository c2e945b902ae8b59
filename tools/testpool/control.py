"""Control channel of the test pool: a Unix socket taking one-line commands.

A test changes the pool's behaviour while it runs by connecting to the socket
and writing commands, one per line; each command gets one reply line: "ok",
"error: ..." or, for "stats", one JSON object. The socket is created readable
and writable by its owner only, since it can cut every miner off.
"""

import asyncio
import json
import os
import socket
import stat

COMMAND_MAX = 4096

USAGE = {
    "refuse-logins": "refuse-logins on|off",
    "silent": "silent on|off",
    "drop": "drop",
    "malformed": "malformed",
    "oversized": "oversized BYTES",
    "new-job": "new-job",
    "difficulty": "difficulty N",
    "stats": "stats",
    "reject-shares": "reject-shares REASON|off",
    "flap": "flap SECONDS PERIOD|off",
}


class _Usage(Exception):
    """A command with the wrong arguments (dialect commands raise it too)."""


def _switch(args):
    if args == ["on"]:
        return True
    if args == ["off"]:
        return False
    raise _Usage


def _number(args):
    if len(args) != 1 or not (args[0].isascii() and args[0].isdigit()):
        raise _Usage
    return int(args[0])


def _seconds(word):
    try:
        value = float(word)
    except ValueError:
        raise _Usage from None
    if not 0 < value <= 86400:  # also refuses nan and inf
        raise _Usage
    return value


def execute(pool, line):
    """Runs one command; returns its reply line."""
    words = line.split()
    if not words:
        return "error: empty command"
    cmd, args = words[0], words[1:]
    # A dialect may add commands of its own: name -> (usage, function).
    extra = getattr(pool.dialect, "CONTROL", {})
    if cmd in extra and cmd not in USAGE:
        usage, function = extra[cmd]
        try:
            return function(pool, args) or "ok"
        except _Usage:
            return "error: usage: %s" % usage
        except ValueError as exc:
            return "error: %s" % exc
    if cmd not in USAGE:
        return "error: unknown command %s (commands: %s)" % (
            json.dumps(cmd[:40]), ", ".join(sorted(list(USAGE) + list(extra))))
    try:
        if cmd == "refuse-logins":
            pool.refuse_logins = _switch(args)
        elif cmd == "silent":
            pool.set_silent(_switch(args))
        elif cmd == "reject-shares":
            if len(args) != 1 or len(args[0]) > 100:
                raise _Usage
            pool.reject_reason = None if args == ["off"] else args[0]
        elif cmd == "flap":
            if args == ["off"]:
                pool.stop_flapping()
            elif len(args) == 2:
                pool.start_flapping(_seconds(args[0]), _seconds(args[1]))
            else:
                raise _Usage
        elif cmd == "difficulty":
            pool.set_difficulty(_number(args))
        elif cmd == "oversized":
            pool.oversized_all(_number(args))
        elif args:
            raise _Usage
        elif cmd == "drop":
            pool.drop_all()
        elif cmd == "malformed":
            pool.malformed_all()
        elif cmd == "new-job":
            pool.new_job()
        elif cmd == "stats":
            return json.dumps(pool.stats_dict(), separators=(",", ":"))
    except _Usage:
        return "error: usage: %s" % USAGE[cmd]
    except ValueError as exc:
        return "error: %s" % exc
    return "ok"


def _clear_stale(path):
    """Removes a socket left by a pool that is gone; refuses anything else."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(mode):
        raise OSError("%s exists and is not a socket" % path)
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(path)
    except (ConnectionRefusedError, FileNotFoundError):
        os.unlink(path)
        return
    finally:
        probe.close()
    raise OSError("%s is in use by a running process" % path)


async def start(pool, path):
    _clear_stale(path)

    async def session(reader, writer):
        try:
            while True:
                try:
                    raw = await reader.readuntil(b"\n")
                except asyncio.IncompleteReadError as exc:
                    raw = exc.partial
                    if not raw:
                        break
                except asyncio.LimitOverrunError:
                    writer.write(b"error: command too long\n")
                    break
                command = raw.decode("utf-8", "replace").strip()
                reply = execute(pool, command)
                pool.log.write("control", command=command[:200], reply=reply[:200])
                writer.write(reply.encode("utf-8") + b"\n")
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    old = os.umask(0o177)
    try:
        return await asyncio.start_unix_server(session, path=path, limit=COMMAND_MAX)
    finally:
        os.umask(old)


def remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass
