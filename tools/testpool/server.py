"""Server core of the test pool.

Everything here is the same for every pool dialect: the listener (plain TCP
or TLS), one task pair per connection (reader and writer), the job window,
share bookkeeping, the misbehaviour switches, the JSON-lines event log and the
operator's console lines. A dialect module (dialect_<algo>.py) supplies only
what its protocol decides: how a job looks, how a job is pushed, and how each
received line is answered. It tells the core what it made of a line by
returning a Verdict.
"""

import asyncio
import collections
import dataclasses
import json
import random
import signal
import socket
import ssl
import sys
import time

import control

# A sent line longer than this is logged by its length and head only, so an
# oversized test line does not blow up the event log.
LOG_LINE_MAX = 4096
LOG_HEAD = 200
# How long a closing connection waits for the miner to end its half, logging
# what it still sends. A miner notices the end within a second or so; this
# also bounds a miner that never does.
UNREAD_GRACE_SECONDS = 3.0

# Difficulties travel as JSON integers that miners read as signed 64-bit.
DIFFICULTY_MAX = 2**63 - 1

# Upper bound of an oversized test line: large enough for any buffer-growth
# test, small enough that a typo does not exhaust the machine.
OVERSIZED_MAX = 256 * 1024 * 1024

# Envelope of the oversized line: a well-formed message no dialect knows.
_OVERSIZED_HEAD = '{"id":null,"jsonrpc":"2.0","method":"noise","params":{"padding":"'
_OVERSIZED_TAIL = '"}}'
OVERSIZED_MIN = len(_OVERSIZED_HEAD) + len(_OVERSIZED_TAIL)


def oversized_line(size):
    """A well-formed line of exactly size bytes (newline not counted)."""
    if not OVERSIZED_MIN <= size <= OVERSIZED_MAX:
        raise ValueError("size must be %d to %d bytes" % (OVERSIZED_MIN, OVERSIZED_MAX))
    return _OVERSIZED_HEAD + "x" * (size - OVERSIZED_MIN) + _OVERSIZED_TAIL


def say(text):
    """One console line for the operator, flushed at once (tests read it)."""
    try:
        print(text, flush=True)
    except (BrokenPipeError, OSError):
        pass  # nobody is reading the console any more; keep serving


def printable(value, limit=64):
    """Peer-supplied text as it may appear on the operator's console: cut, and
    with control characters escaped so a peer cannot drive the terminal."""
    text = str(value)
    cut = len(text) > limit
    out = []
    for ch in text[:limit]:
        if ch.isprintable():
            out.append(ch)
        elif ord(ch) < 0x100:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append("\\u%04x" % ord(ch))
    return "".join(out) + ("..." if cut else "")


@dataclasses.dataclass
class Verdict:
    """What a dialect made of one received line.

    verdict: "login", "login refused", "job request", "keepalive", "accepted",
    "rejected", "refused", "unknown method", "malformed" (the core adds
    "blank", "ignored", "line too long" and "unread at close").
    reason: the short, fixed text sent to the miner (and grouped in the summary).
    detail: the particulars (which edge, which count), for the log and console.
    """
    verdict: str
    reason: str = None
    detail: str = None
    job_id: object = None
    share: bool = False


@dataclasses.dataclass
class Job:
    job_id: int
    height: int
    difficulty: int
    fields: dict                       # the dialect's own job contents
    shares: set = dataclasses.field(default_factory=set)


class EventLog:
    """JSON lines, one per event, flushed at once so a test can read them while
    the pool runs. Opened for appending: a restart keeps the earlier record."""

    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, event, **fields):
        if self._file is None:
            return
        record = {"time": round(time.time(), 6), "event": event}
        record.update(fields)
        try:
            self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
            self._file.flush()
        except OSError as exc:
            print("testpool: event log disabled: %s" % exc, file=sys.stderr, flush=True)
            self._file = None

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None


class Stats:
    def __init__(self):
        self.connections = 0
        self.logins = 0
        self.refused_logins = 0
        self.jobs = 0
        self.lines = 0
        self.malformed = 0
        self.ignored = 0
        self.accepted = 0
        self.rejected = collections.Counter()


def _log_line(line):
    if len(line) <= LOG_LINE_MAX:
        return {"line": line}
    return {"length": len(line), "head": line[:LOG_HEAD]}


class Connection:
    """One miner connection. Lines to send go through a queue drained by one
    writer task, so replies, pushed jobs and test lines keep their order and a
    close waits for what was queued before it."""

    def __init__(self, pool, cid, reader, writer):
        self.pool = pool
        self.id = cid
        self.reader = reader
        self.writer = writer
        peer = writer.get_extra_info("peername")
        self.peer = "%s:%s" % (peer[0], peer[1]) if peer else "?"
        self.lines = 0
        self.worker = None        # set by the dialect on a successful login
        self.subscribed = False   # set by the dialect when the miner wants jobs
        self.state = {}           # the dialect's own per-connection state
        self.silenced = False
        self.closing = False
        self.close_reason = None
        self._queue = asyncio.Queue()
        self.ended = asyncio.Event()  # set once nothing more goes out
        self._silence_timer = None
        self._flap_timer = None
        self._held = None

    def is_silent(self):
        return self.pool.silent or self.silenced

    def send(self, line, kind="reply", **info):
        """Queues one line (the newline is added here). A silent or closing
        connection sends nothing. Returns whether the line was queued."""
        if self.closing or self.is_silent():
            return False
        self._queue.put_nowait(line.encode("utf-8") + b"\n")
        record = dict(conn=self.id, kind=kind, **info, **_log_line(line))
        if self._held is not None:
            self._held.append(record)
        else:
            self.pool.log.write("send", **record)
        return True

    def hold_log(self):
        """Answers are logged after the line they answer, not before it."""
        self._held = []

    def release_log(self):
        held, self._held = self._held or [], None
        for record in held:
            self.pool.log.write("send", **record)

    def close(self, reason):
        if self.closing:
            return
        self.closing = True
        self.close_reason = reason
        self._queue.put_nowait(None)
        self.ended.set()

    def silence_after(self, seconds):
        loop = asyncio.get_running_loop()
        self._silence_timer = loop.call_later(seconds, self._go_silent)

    def _go_silent(self):
        self.silenced = True

    def flap_after(self, seconds):
        """Closes the connection seconds from now (a flapping pool's drop)."""
        self.cancel_flap()
        self._flap_timer = asyncio.get_running_loop().call_later(
            seconds, self.close, "flapped %g s after login" % seconds)

    def cancel_flap(self):
        if self._flap_timer is not None:
            self._flap_timer.cancel()
            self._flap_timer = None

    async def pump(self):
        try:
            while True:
                data = await self._queue.get()
                if data is None:
                    break
                self.writer.write(data)
                await self.writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            self.closing = True  # nothing more can go out: stop queueing
            self.ended.set()
            if self._silence_timer is not None:
                self._silence_timer.cancel()
            self.cancel_flap()
            self._end_output()

    def _end_output(self):
        """Ends the stream towards the miner. Where the transport can, only
        our half is closed, so that what the miner sent before it saw the end
        can still be read and logged (read_unread); a full close would drop
        it unseen, and the miner's successful send cannot tell it so."""
        try:
            if self.writer.can_write_eof() and not self.writer.is_closing():
                self.writer.write_eof()
                return
        except (ConnectionError, OSError, RuntimeError):
            pass
        self.writer.close()

    async def read_unread(self, log):
        """Logs each line the miner sent that was not read before the close,
        until the miner ends its half or UNREAD_GRACE_SECONDS pass; then
        closes the connection."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + UNREAD_GRACE_SECONDS
        try:
            while not self.writer.is_closing():
                raw = await asyncio.wait_for(self.reader.readuntil(b"\n"),
                                             max(0.0, deadline - loop.time()))
                log(raw)
        except asyncio.IncompleteReadError as exc:
            if exc.partial:
                log(exc.partial)
        except (asyncio.TimeoutError, asyncio.LimitOverrunError, ConnectionError, OSError):
            pass
        self.writer.close()
        try:
            await self.writer.wait_closed()
        except (ConnectionError, OSError):
            pass

    def abort(self):
        self.writer.transport.abort()


class Pool:
    def __init__(self, opts, dialect):
        self.opts = opts
        self.dialect = dialect
        self.rng = random.Random(opts.seed)
        self.jobs = collections.OrderedDict()
        self.last_job_id = 0
        self.height = opts.height - 1
        self.difficulty = opts.difficulty
        self.refuse_logins = opts.refuse_logins
        self.reject_reason = None  # while set, every share is rejected with it
        self.silent = False
        # Flapping: while the loop's clock is before flap_until, every session
        # is dropped flap_seconds after its login.
        self.flap_seconds = None
        self.flap_until = None
        self.connections = {}
        self.stats = Stats()
        self.log = EventLog(opts.log)
        self._next_conn = 0
        self._tasks = set()

    # Jobs ------------------------------------------------------------------

    @property
    def current_job(self):
        return next(reversed(self.jobs.values()))

    def new_job(self):
        self.last_job_id += 1
        self.height += 1
        job = Job(self.last_job_id, self.height, self.difficulty, self.dialect.make_job(self.rng))
        self.jobs[job.job_id] = job
        while len(self.jobs) > self.opts.keep_jobs:
            self.jobs.popitem(last=False)
        self.stats.jobs += 1
        self.log.write("job", job_id=job.job_id, height=job.height,
                       difficulty=job.difficulty, fields=job.fields)
        say("job %d height %d difficulty %d" % (job.job_id, job.height, job.difficulty))
        line = self.dialect.job_line(job)
        for conn in list(self.connections.values()):
            if conn.subscribed:
                conn.send(line, kind="job", job_id=job.job_id)
        return job

    def find_job(self, job_id):
        """The job a share names, or None and why not: a job that left the
        window is stale, one this pool never issued is unknown."""
        job = self.jobs.get(job_id)
        if job is not None:
            return job, None
        if isinstance(job_id, int) and 1 <= job_id <= self.last_job_id:
            return None, "stale job"
        return None, "unknown job"

    @staticmethod
    def claim_share(job, key):
        """True the first time a share is seen for its job, False for a repeat."""
        if key in job.shares:
            return False
        job.shares.add(key)
        return True

    async def ticker(self):
        while True:
            await asyncio.sleep(self.opts.interval)
            self.new_job()

    # Switches (command line and control channel) -----------------------------

    def set_difficulty(self, value):
        if not 0 <= value <= DIFFICULTY_MAX:
            raise ValueError("difficulty must be 0 to %d" % DIFFICULTY_MAX)
        self.difficulty = value

    def forced_rejection(self):
        """The reason every share is rejected with while the switch is on."""
        return self.reject_reason

    def set_silent(self, on):
        self.silent = on
        if not on:
            for conn in self.connections.values():
                conn.silenced = False

    def start_flapping(self, seconds, period):
        """For period seconds from now, drops each session seconds after its
        login; sessions already logged in are dropped seconds from now."""
        self.flap_seconds = seconds
        self.flap_until = asyncio.get_running_loop().time() + period
        for conn in self.connections.values():
            if conn.worker is not None:
                conn.flap_after(seconds)

    def stop_flapping(self):
        self.flap_until = None
        for conn in self.connections.values():
            conn.cancel_flap()

    def flapping(self):
        return (self.flap_until is not None
                and asyncio.get_running_loop().time() < self.flap_until)

    def drop_all(self, reason="dropped by control"):
        for conn in list(self.connections.values()):
            conn.close(reason)

    def send_malformed(self, conn):
        # A job message cut in half: the start of something the miner knows,
        # never completed.
        line = self.dialect.job_line(self.current_job)
        conn.send(line[: len(line) // 2], kind="malformed")

    def send_oversized(self, conn, size):
        conn.send(oversized_line(size), kind="oversized")

    def malformed_all(self):
        for conn in list(self.connections.values()):
            self.send_malformed(conn)

    def oversized_all(self, size):
        line = oversized_line(size)
        for conn in list(self.connections.values()):
            conn.send(line, kind="oversized")

    def stats_dict(self):
        s = self.stats
        job = self.current_job
        return {
            "algo": self.dialect.NAME,
            "connections": s.connections,
            "open_connections": len(self.connections),
            "logins": s.logins,
            "refused_logins": s.refused_logins,
            "jobs": s.jobs,
            "job": {"job_id": job.job_id, "height": job.height, "difficulty": job.difficulty},
            "difficulty": self.difficulty,
            "lines": s.lines,
            "malformed": s.malformed,
            "ignored": s.ignored,
            "accepted": s.accepted,
            "rejected": sum(s.rejected.values()),
            "rejected_by_reason": dict(sorted(s.rejected.items())),
            "refuse_logins": self.refuse_logins,
            "reject_reason": self.reject_reason,
            "silent": self.silent,
            "flapping": self.flapping(),
        }

    def summary(self):
        s = self.stats
        say("summary: connections %d, logins %d, refused logins %d, jobs %d, lines %d, "
            "malformed %d, ignored %d, shares accepted %d, rejected %d"
            % (s.connections, s.logins, s.refused_logins, s.jobs, s.lines, s.malformed,
               s.ignored, s.accepted, sum(s.rejected.values())))
        for reason, count in sorted(s.rejected.items()):
            say("  rejected %s: %d" % (reason, count))
        self.log.write("summary", **self.stats_dict())

    # Connections -------------------------------------------------------------

    async def serve(self, reader, writer):
        self._next_conn += 1
        conn = Connection(self, self._next_conn, reader, writer)
        self.connections[conn.id] = conn
        self.stats.connections += 1
        task = asyncio.current_task()
        self._tasks.add(task)
        pump = asyncio.create_task(conn.pump())
        say("connection %d from %s" % (conn.id, conn.peer))
        self.log.write("connect", conn=conn.id, peer=conn.peer)
        try:
            after = self.opts.silent_after_seconds
            if after == 0:
                conn.silenced = True  # silent from the first byte on
            elif after is not None:
                conn.silence_after(after)
            self.dialect.on_connect(self, conn)
            self._after_lines(conn)
            await self._read_lines(conn)
        finally:
            conn.close(conn.close_reason or "closed by peer")
            await pump
            await conn.read_unread(lambda raw: self._log_unread(conn, raw))
            del self.connections[conn.id]
            self._tasks.discard(task)
            say("connection %d closed: %s" % (conn.id, conn.close_reason))
            self.log.write("disconnect", conn=conn.id, reason=conn.close_reason)

    async def _read_lines(self, conn):
        ended = asyncio.create_task(conn.ended.wait())
        try:
            while not conn.closing:
                read = asyncio.create_task(conn.reader.readuntil(b"\n"))
                await asyncio.wait({read, ended}, return_when=asyncio.FIRST_COMPLETED)
                if not read.done():
                    # Our end closed while waiting. The miner's half stays
                    # open: what it sent stays buffered for read_unread.
                    read.cancel()
                    await asyncio.wait({read})
                    if read.cancelled():
                        return
                if not self._take_read(conn, read):
                    return
        finally:
            ended.cancel()

    def _take_read(self, conn, read):
        """Handles one finished read; returns whether to read on."""
        try:
            raw = read.result()
        except asyncio.IncompleteReadError as exc:
            if exc.partial:
                self._handle_raw(conn, exc.partial)  # last line without its newline
            return False
        except asyncio.LimitOverrunError:
            self.log.write("recv", conn=conn.id, verdict="line too long",
                           detail="no newline within %d bytes" % self.opts.max_line)
            say("connection %d: line too long" % conn.id)
            conn.close("line too long")
            return False
        except (ConnectionError, OSError) as exc:
            conn.close_reason = conn.close_reason or "error: %s" % exc
            return False
        if conn.closing:
            self._log_unread(conn, raw)  # read as the close came: not handled
            return False
        self._handle_raw(conn, raw)
        return True

    def _handle_raw(self, conn, raw):
        text = raw.decode("utf-8", "replace")
        if text.endswith("\n"):
            text = text[:-1]
        if not text.strip():
            # The grin29 miner ends each submit with CR LF and its transport
            # adds one more LF: blank lines are logged but are no protocol line.
            self.log.write("recv", conn=conn.id, line=text, verdict="blank")
            return
        conn.lines += 1
        self.stats.lines += 1
        if conn.is_silent():
            self.stats.ignored += 1
            self.log.write("recv", conn=conn.id, line=self.dialect.redact(text),
                           verdict="ignored", reason="silent")
            return
        conn.hold_log()
        try:
            verdict = self.dialect.handle_line(self, conn, text)
        except Exception:
            conn.release_log()
            raise
        self._account(conn, verdict)
        entry = {"conn": conn.id, "line": self.dialect.redact(text), "verdict": verdict.verdict}
        for name in ("reason", "detail", "job_id"):
            value = getattr(verdict, name)
            if value is not None:
                entry[name] = value
        if conn.worker is not None:
            entry["worker"] = conn.worker
        self.log.write("recv", **entry)
        conn.release_log()
        if verdict.verdict == "login refused":
            conn.close("login refused")
        else:
            self._after_lines(conn)

    def _log_unread(self, conn, raw):
        """A line that came in while its connection was closing: logged, so
        that what the miner sent can be counted, but never handled or
        answered."""
        text = raw.decode("utf-8", "replace").rstrip("\n")
        if text.strip():
            self.log.write("recv", conn=conn.id, line=self.dialect.redact(text),
                           verdict="unread at close")

    def _after_lines(self, conn):
        """The per-connection misbehaviour switches, applied once the
        connection's n-th line has been answered (n = 0: on connect)."""
        o = self.opts
        n = conn.lines
        if o.malformed_after_lines == n:
            self.send_malformed(conn)
        if o.oversized_size is not None and o.oversized_after_lines == n:
            self.send_oversized(conn, o.oversized_size)
        if o.silent_after_lines is not None and n >= o.silent_after_lines:
            conn.silenced = True
        if o.drop_after_lines is not None and n >= o.drop_after_lines:
            conn.close("dropped after %d lines" % n)

    def _account(self, conn, v):
        s = self.stats
        worker = printable(conn.worker) if conn.worker is not None else "-"
        job = printable(v.job_id) if v.job_id is not None else "?"
        if v.verdict == "login":
            s.logins += 1
            say("login conn %d worker %s" % (conn.id, worker))
            if self.flapping():
                conn.flap_after(self.flap_seconds)
        elif v.verdict == "login refused":
            s.refused_logins += 1
            say("login refused conn %d" % conn.id)
        elif v.verdict == "malformed":
            s.malformed += 1
        elif v.share and v.verdict == "accepted":
            s.accepted += 1
            say("accepted share job %s worker %s conn %d" % (job, worker, conn.id))
        elif v.share:
            s.rejected[v.reason] += 1
            extra = " (%s)" % printable(v.detail, 120) if v.detail else ""
            say("rejected share job %s worker %s conn %d: %s%s"
                % (job, worker, conn.id, v.reason, extra))

    async def close_all(self, grace=2.0):
        self.drop_all("shutdown")
        tasks = list(self._tasks)
        if not tasks:
            return
        _, pending = await asyncio.wait(tasks, timeout=grace)
        if pending:
            # A peer that stopped reading keeps its writer blocked: cut it off.
            for conn in list(self.connections.values()):
                conn.abort()
            await asyncio.wait(pending, timeout=grace)


def listen_socket(host, port):
    """One listening socket for one address of host, so that port 0 gives one
    port, whatever the name resolves to. IPv4 is preferred: miners that
    resolve a name look for an IPv4 address."""
    infos = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)
    family, kind, proto, _, addr = next(
        (i for i in infos if i[0] == socket.AF_INET), infos[0])
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(addr)
        sock.listen(64)
        sock.setblocking(False)
    except OSError:
        sock.close()
        raise
    return sock


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def host_port(sockname):
    host, port = sockname[0], sockname[1]
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


def _quiet_exceptions(loop, context):
    # Failed TLS handshakes and peers that vanish are routine for a test pool:
    # one line on stderr instead of a traceback.
    exc = context.get("exception")
    print("testpool: %s%s" % (context.get("message", "error"),
                              ": %s" % exc if exc else ""), file=sys.stderr, flush=True)


async def run(opts, dialect):
    """Serves until SIGINT, SIGTERM or --duration; returns the exit status."""
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(_quiet_exceptions)
    # Before anything is announced: a signal right after the listening line
    # must already end in the summary.
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    pool = Pool(opts, dialect)
    tls = tls_context(opts.tls_cert, opts.tls_key) if opts.tls_cert else None
    sock = listen_socket(opts.host, opts.port)
    server = await asyncio.start_server(pool.serve, sock=sock, ssl=tls, limit=opts.max_line)
    control_server = None
    try:
        if opts.control:
            control_server = await control.start(pool, opts.control)
        address = host_port(sock.getsockname())
        pool.log.write("listen", address=address, algo=dialect.NAME, tls=tls is not None)
        say("testpool listening on %s" % address)
        # The first job exists before any connection callback can run.
        pool.new_job()

        if opts.duration is not None:
            loop.call_later(opts.duration, stop.set)
        ticker = asyncio.create_task(pool.ticker()) if opts.interval > 0 else None
        await stop.wait()
        if ticker is not None:
            ticker.cancel()
    finally:
        server.close()
        if control_server is not None:
            control_server.close()
            control.remove(opts.control)
        await pool.close_all()
    pool.summary()
    pool.log.close()
    return 0

