#!/bin/sh
# Runs every libFuzzer target of a fuzz build for SECONDS each, starting from
# the seed corpus in fuzz/corpus/<name>/ (copied, so the seeds stay as they
# are), and prints the executions and findings of each. Exits non-zero when
# a target finds a crash, a leak or undefined behaviour. With NAMEs, only
# those targets run (NAME is the file name without _fuzz: vbk, ae, api...).
#   tools/run-fuzzers.sh BUILD_DIR SECONDS [NAME...]
set -eu

BUILD_DIR=${1:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
SECONDS_EACH=${2:?usage: run-fuzzers.sh BUILD_DIR SECONDS}
shift 2
ONLY="$*"
ROOT=$(cd "$(dirname "$0")/.." && pwd)

case "$BUILD_DIR" in
    /*) ;;
    *) BUILD_DIR="$ROOT/$BUILD_DIR" ;;
esac

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
summary=""
found=0
for bin in "$BUILD_DIR"/fuzz/*_fuzz; do
    [ -x "$bin" ] || continue
    found=1
    name=$(basename "$bin" _fuzz)
    case " $ONLY " in
        "  " | *" $name "*) ;;
        *) continue ;;
    esac
    work="$BUILD_DIR/fuzz-work/$name"
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ -d "$ROOT/fuzz/corpus/$name" ]; then
        cp -n "$ROOT/fuzz/corpus/$name"/* "$work/corpus/" 2>/dev/null || true
    fi
    max_len=8192
    [ -f "$ROOT/fuzz/corpus/$name.max_len" ] && max_len=$(cat "$ROOT/fuzz/corpus/$name.max_len")
    echo "== $name: ${SECONDS_EACH}s"
    log="$work/last-run.log"
    if "$bin" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -max_len="$max_len" \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
        verdict="no findings"
    else
        verdict="FINDING (see $work/artifacts and $log)"
        status=1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    tail -n 12 "$log"
    summary="$summary
$name: ${execs:-?} executions in ${SECONDS_EACH}s, $verdict"
done

if [ "$found" = 0 ]; then
    echo "no fuzz targets in $BUILD_DIR/fuzz" >&2
    exit 1
fi
echo "== summary$summary"
exit $status
