#!/bin/bash
# The daemon mining grin29 on the emulated board (two hash boards) against the
# local test pool. Runs until interrupted; with DEMO_SECONDS=N it stops by
# itself after N seconds and exits 0 when the pool accepted at least one share.
set -u

BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$HERE" && cd "$BUILD" && pwd)
PYTHON=${PYTHON:-python3}

for prog in talvern talvern-sim; do
    if [ ! -x "$BUILD/$prog" ]; then
        echo "demo: $BUILD/$prog is missing; run make build" >&2
        exit 1
    fi
done

WORK=$(mktemp -d -t talvern-demo.XXXXXX)
PIDS=()

# Stops the programs in the reverse order of their start, each before the
# next, so the daemon does not see its pool or its board go away first.
cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill -TERM "${PIDS[i]}" 2>/dev/null
        wait "${PIDS[i]}" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until FILE holds a line matching PATTERN (or the process PID ends).
wait_for_line() {
    local file=$1 pattern=$2 pid=$3
    for _ in $(seq 1 200); do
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

echo "demo: starting the emulated board (two hash boards, grin29 chips)"
"$BUILD/talvern-sim" --dir "$WORK/sim" --family q5 --slots 0,1 --chips 4 >"$WORK/sim.out" 2>"$WORK/sim.err" &
PIDS+=($!)
if ! wait_for_line "$WORK/sim.out" '^ready' "${PIDS[-1]}"; then
    echo "demo: the emulator did not start:" >&2
    cat "$WORK/sim.err" >&2
    exit 1
fi
eval "$(grep '^export ' "$WORK/sim.out")"

echo "demo: starting the test pool"
"$PYTHON" "$HERE/tools/testpool/testpool.py" --algo grin29 --port 0 --interval 20 \
    --log "$WORK/pool.jsonl" >"$WORK/pool.out" 2>"$WORK/pool.err" &
PIDS+=($!)
if ! wait_for_line "$WORK/pool.out" '^testpool listening on' "${PIDS[-1]}"; then
    echo "demo: the test pool did not start:" >&2
    cat "$WORK/pool.err" >&2
    exit 1
fi
ADDR=$(sed -n 's/^testpool listening on //p' "$WORK/pool.out" | head -n 1)

# Show each share the pool judges as it happens. tail ends by itself once
# this script has ended, and the rest of the pipeline with it.
tail -n +1 -F --pid=$$ "$WORK/pool.out" 2>/dev/null \
    | grep --line-buffered -E '^(accepted|rejected) share' | sed -u 's/^/[pool] /' &

API_PORT=$("$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
QUERY="python3 -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\", $API_PORT)); s.sendall(sys.argv[1].encode()); print(s.makefile(\"rb\").read().rstrip(b\"\\0\").decode())'"
echo "demo: starting talvern -a grin29 -o stratum+tcp://$ADDR --api-bind $API_PORT"
echo "demo: the API listens on port $API_PORT once a pool is up; query it with:"
echo "      $QUERY summary"
"$BUILD/talvern" -a grin29 -o "stratum+tcp://$ADDR" -u demo-worker -p x --api-bind "$API_PORT" \
    2>/dev/null &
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
print(r.decode(), end="")' "$WORK/sim/control.sock" "$1"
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

if [ -n "${DEMO_SECONDS:-}" ]; then
    sleep "$DEMO_SECONDS"
    accepted=$(grep -c '^accepted share' "$WORK/pool.out")
    echo "demo: $accepted share(s) accepted by the pool in $DEMO_SECONDS s"
    echo "demo: the API's summary: $(eval "$QUERY summary" 2>&1)"
    [ "$accepted" -ge 1 ]
    exit $?
fi

wait "$DAEMON"
