#!/bin/bash
# The daemon mining on the emulated board (two hash boards) against the local
# test pool, for one algorithm: DEMO_ALGO=grin29|beam|vbk|ae (default grin29).
# Each program's full output goes to a log file (the paths are printed); the
# terminal shows the milestones and a status line every few seconds. Runs
# until interrupted; with DEMO_SECONDS=N it stops by itself after N seconds
# and exits 0 when the pool accepted at least one share.
set -u

BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)
PYTHON=${PYTHON:-python3}
ALGO=${DEMO_ALGO:-grin29}
STATUS_EVERY=${DEMO_STATUS_SECONDS:-5}

case "$ALGO" in
    grin29 | beam | vbk | ae) ;;
    *)
        echo "demo: DEMO_ALGO must be grin29, beam, vbk or ae (not '$ALGO')" >&2
        exit 2
        ;;
esac

for prog in talvern talvern-sim; do
    if [ ! -x "$BUILD/$prog" ]; then
        echo "demo: $BUILD/$prog is missing; run make build" >&2
        exit 1
    fi
done

# The logs stay after the demo; the emulator's run directory does not.
LOGS=$(mktemp -d -t talvern-demo.XXXXXX)
RUN="$LOGS/run"
mkdir -p "$RUN"
SIM_LOG="$LOGS/sim.log"
POOL_LOG="$LOGS/pool.log"
DAEMON_LOG="$LOGS/talvern.log"
# The daemon writes its log lines to standard error as well when that is no
# terminal: those copies go to a file of their own.
DAEMON_ERR="$LOGS/talvern.err"
PIDS=()

# Stops the programs in the reverse order of their start, each before the
# next, so the daemon does not see its pool or its board go away first.
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null
        wait "${PIDS[i]}" 2>/dev/null
    done
    rm -rf "$RUN"
    echo "demo: full output kept in $LOGS"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say() { echo "demo: $*"; }

# Waits until FILE holds a line matching PATTERN (or the process PID ends).
wait_for_line() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 1 1200); do
        if grep -q -- "$pattern" "$file" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            return 1
        fi
        sleep 0.05
    done
    return 1
}

count() { grep -c -- "$1" "$2" 2>/dev/null || true; }

say "logs: $SIM_LOG, $POOL_LOG, $DAEMON_LOG (and $DAEMON_ERR)"
# The ae set-up addresses two chips a chain; more would only search again
# what the first one searches.
CHIPS=4
[ "$ALGO" = ae ] && CHIPS=2
say "starting the emulated board (two hash boards, $CHIPS chips each)"
"$BUILD/talvern-sim" --dir "$RUN/sim" --family q5 --slots 0,1 --chips "$CHIPS" >"$SIM_LOG" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$SIM_LOG" '^ready' "${PIDS[-1]}"; then
    say "the emulator did not start:" >&2
    cat "$SIM_LOG" >&2
    exit 1
fi
eval "$(grep '^export ' "$SIM_LOG")"

# The ae chips start their search over with every work, and the daemon sends
# the same ae header again every 2.55 s: only new jobs bring new hashes, and
# a job shorter than that is never searched twice.
INTERVAL=30
[ "$ALGO" = ae ] && INTERVAL=2
POOL_ARGS=(--algo "$ALGO" --port 0 --interval "$INTERVAL")
DAEMON_ENV=()
HOST=127.0.0.1
if [ "$ALGO" = beam ]; then
    # A certificate made for this run and trusted by this run's daemon only.
    if ! openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
        -subj /CN=localhost -addext subjectAltName=DNS:localhost \
        -keyout "$RUN/pool.key" -out "$LOGS/pool-ca.pem" >/dev/null 2>&1; then
        say "openssl could not make the test certificate" >&2
        exit 1
    fi
    mkdir -p "$RUN/no-certs"
    POOL_ARGS+=(--tls-cert "$LOGS/pool-ca.pem" --tls-key "$RUN/pool.key")
    DAEMON_ENV=(SSL_CERT_FILE="$LOGS/pool-ca.pem" SSL_CERT_DIR="$RUN/no-certs")
    HOST=localhost
fi

say "starting the $ALGO test pool"
"$PYTHON" "$HERE/tools/testpool/testpool.py" "${POOL_ARGS[@]}" >"$POOL_LOG" 2>&1 &
PIDS+=($!)
if ! wait_for_line "$POOL_LOG" '^testpool listening on' "${PIDS[-1]}"; then
    say "the test pool did not start:" >&2
    cat "$POOL_LOG" >&2
    exit 1
fi
PORT=$(sed -n 's/^testpool listening on .*://p' "$POOL_LOG" | head -n 1)
URL="stratum+tcp://$HOST:$PORT"

API_PORT=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
QUERY="python3 -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\", $API_PORT)); s.sendall(sys.argv[1].encode()); print(s.makefile(\"rb\").read().rstrip(b\"\\0\").decode())'"
say "starting talvern -a $ALGO -o $URL --api-bind $API_PORT"
say "the API listens on port $API_PORT once a pool is up; query it with:"
say "  $QUERY summary"
env "${DAEMON_ENV[@]}" "$BUILD/talvern" -a "$ALGO" -o "$URL" -u demo-worker -p x \
    --api-bind "$API_PORT" --no-color >"$DAEMON_LOG" 2>"$DAEMON_ERR" &
DAEMON=$!
PIDS+=($DAEMON)

# The board's side of the fan regulation: every 15 s the duty the monitor
# set and the fan speeds; after a minute the room warms up by 15 degrees.
board() {
    "$PYTHON" -c 'import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])
s.sendall(sys.argv[2].encode() + b"\n"); r = b""
while not r.endswith(b"\n"):
    c = s.recv(65536)
    if not c: break
    r += c
print(r.decode(), end="")' "$RUN/sim/control.sock" "$1"
}
(
    for i in $(seq 1 100000); do
        sleep 15
        board cooling | "$PYTHON" -c 'import json, sys
c = json.load(sys.stdin)
print("[board] ambient %.1f C, fan duty %d %%, fans %s rpm" % (c["ambient"], c["duty"],
      "/".join("%.0f" % f["rpm"] for f in c["fans"])), flush=True)' 2>/dev/null || exit 0
        if [ "$i" = 4 ]; then
            echo "[board] the room warms up from 25 to 40 C"
            board "ambient 40" >/dev/null
        fi
    done
) &
PIDS+=($!)

# Milestones, each told once, read from the daemon's own output.
shown_board=0 shown_pool=0 seen_chip_lines=0
milestones() {
    local n
    if [ $shown_board = 0 ] && n=$(sed -n 's/.*board num = \([0-9]*\).*/\1/p' "$DAEMON_LOG" | head -n 1) &&
        [ -n "$n" ]; then
        say "board up: $n hash board(s)"
        shown_board=1
    fi
    local chips
    while read -r chips; do
        seen_chip_lines=$((seen_chip_lines + 1))
        say "chain $((seen_chip_lines - 1)) set up: $chips chips detected"
    done < <(grep -o 'ChipSetting_get_addr_[A-Z0-9]* detect [0-9]* chips' "$DAEMON_LOG" 2>/dev/null |
        sed 's/.* detect \([0-9]*\) chips/\1/' | tail -n +$((seen_chip_lines + 1)))
    if [ $shown_pool = 0 ] && grep -q 'pool 0 is active' "$DAEMON_LOG" 2>/dev/null; then
        local divider
        divider=$(sed -n 's/.*set zynq bt8d \([0-9]*\).*/\1/p' "$DAEMON_LOG" | tail -n 1)
        [ -n "$divider" ] && say "link speed: $((3125000 / (divider + 1))) baud"
        say "pool logged in: $URL"
        shown_pool=1
    fi
}

STARTED=$(date +%s)
last_status=$STARTED
status_line() {
    local now accepted rejected stale elapsed rate
    now=$(date +%s)
    accepted=$(count '^accepted share' "$POOL_LOG")
    rejected=$(count '^rejected share' "$POOL_LOG")
    stale=$(($(count 'vbk job retired' "$DAEMON_LOG") + $(count 'is stale' "$DAEMON_LOG") +
        $(count '^rejected share.*stale job' "$POOL_LOG")))
    elapsed=$((now - STARTED))
    [ "$elapsed" -gt 0 ] || elapsed=1
    rate=$(awk -v a="$accepted" -v s="$elapsed" 'BEGIN { printf "%.2f", a * 60 / s }')
    say "$(printf '%4ss  accepted %d  rejected %d  stale %d  (%s accepted/min)' \
        "$elapsed" "$accepted" "$rejected" "$stale" "$rate")"
}

while kill -0 "$DAEMON" 2>/dev/null; do
    sleep 1
    milestones
    now=$(date +%s)
    if [ $((now - last_status)) -ge "$STATUS_EVERY" ]; then
        last_status=$now
        status_line
    fi
    if [ -n "${DEMO_SECONDS:-}" ] && [ $((now - STARTED)) -ge "$DEMO_SECONDS" ]; then
        status_line
        accepted=$(count '^accepted share' "$POOL_LOG")
        say "$accepted share(s) accepted by the $ALGO pool in $DEMO_SECONDS s"
        say "the API's summary: $(eval "$QUERY summary" 2>&1)"
        [ "$accepted" -ge 1 ]
        exit $?
    fi
done
say "talvern ended; see $DAEMON_LOG"
exit 1
