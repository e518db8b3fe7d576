#!/usr/bin/env bash
# Soak: the real service for a long time against connections that open and close all the time.
#
#   scripts/soak.sh [--minutes N] [--build DIR] [--keep DIR]   (as root)
#
# Runs DIR/parvel (default build/, which must hold the service and its stand-ins) for N minutes
# (default 60) inside a test-host harness (tests/harness/testhost.sh) with three holder programs:
# steady-agent keeps 100 connections open throughout; churn-sync (300, 30 a second) and
# churn-fetch (60, 6 a second) close their oldest connections and open new ones every second,
# also to peers in documentation ranges, which the service geolocates and caches like outside
# hosts (lookups are off, so nothing is sent anywhere and every answer is an estimate). The
# programs, peers and ports are a bounded set, so the first-seen map and the GeoIP cache stop
# growing within the warm-up and resident memory has to stay flat after it.
#
# tests/harness/soak_monitor.py watches the service while it runs: the process alive, no fault
# lines in its log or output, no growth of descriptors, threads or resident memory after the
# warm-up, history.csv holding for each cycle exactly the connections that /api/snapshot showed
# for it, and well-formed answers. It prints a table of figures; the exit status is 0 when every
# check passed, 1 when one failed, 77 when the harness cannot run here (not root, no namespaces).
# --keep DIR copies the service's log, output, history and the resource samples there.

set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

# The part that runs inside the harness's host namespace: start the service, watch it.
if [[ "${1:-}" == "--inside" ]]; then
    build=$2 seconds=$3 warmup=$4 keep=$5 steady=$6
    data=$(mktemp -d "${TMPDIR:-/tmp}/parvel-soak.XXXXXX")
    svc="" mon=""
    # Ends only what this script started, by PID; the harness ends the holders.
    finish() {
        local status=$? pid
        trap - EXIT INT TERM HUP
        for pid in $mon $svc; do
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
        if [[ -n "$keep" ]]; then
            mkdir -p "$keep"
            cp -f "$data"/Korvalt/Parvel/parvel.log "$data"/Korvalt/Parvel/history.csv "$data"/output.log \
                "$data"/samples.csv "$keep"/ 2>/dev/null || true
        fi
        rm -rf "$data"
        exit "$status"
    }
    trap finish EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP

    export ProgramData="$data"
    # Estimates only: the documentation-range peers would otherwise be asked about outside.
    export PARVEL_GEOLOOKUP=0
    # Browser starters that only record what they were asked to open.
    export PATH="$root/tests/fixtures/browser:$PATH"
    "$build/parvel" >"$data/output.log" 2>&1 &
    svc=$!
    for _ in $(seq 200); do
        curl -fsS -o /dev/null -H 'Host: 127.0.0.1:8765' http://127.0.0.1:8765/api/health 2>/dev/null && break
        kill -0 "$svc" 2>/dev/null || { echo "soak: the service ended at start:" >&2; cat "$data/output.log" >&2; exit 1; }
        sleep 0.1
    done
    # ProgramData puts the data directory under Korvalt/Parvel.
    # In the background and waited for, so that a signal reaches the trap at once.
    python3 "$root/tests/harness/soak_monitor.py" --pid "$svc" --data "$data/Korvalt/Parvel" \
        --output "$data/output.log" --seconds "$seconds" --warmup "$warmup" --steady "$steady" \
        --samples "$data/samples.csv" &
    mon=$!
    set +e
    wait "$mon"
    status=$?
    set -e
    mon=""
    exit "$status"
fi

minutes=60
build="$root/build"
keep=""
while [[ $# -gt 0 ]]; do
    case "$1" in
        --minutes) minutes=$2; shift 2 ;;
        --build) build=$(cd "$2" && pwd); shift 2 ;;
        --keep) mkdir -p "$2"; keep=$(cd "$2" && pwd); shift 2 ;;
        *) echo "usage: $0 [--minutes N] [--build DIR] [--keep DIR]" >&2; exit 2 ;;
    esac
done
[[ "$minutes" =~ ^[0-9]+$ && "$minutes" -ge 3 ]] || { echo "soak: --minutes needs a whole number of at least 3" >&2; exit 2; }
for f in parvel shims/powershell.exe shims/cmd; do
    [[ -x "$build/$f" ]] || { echo "soak: $build/$f is missing; build first (scripts/build.sh)" >&2; exit 2; }
done

seconds=$((minutes * 60))
# Two minutes cover the filling: every key, address and cache entry is new in the first cycles,
# closed connections stay listed in TIME_WAIT for a minute, and the churn's wave takes 40 s. A
# long run keeps the first tenth.
warmup=$((seconds / 10 > 120 ? seconds / 10 : 120))
# A built holder is used only when it is at least as new as its source, since the churn mode
# must be in it.
holder="$build/bench/conn_holder"
if [[ -x "$holder" && ! "$holder" -ot "$root/tests/harness/conn_holder.cpp" ]]; then
    export PARVEL_HOLDER="$holder"
fi
echo "soak: $minutes minutes on $build/parvel"
exec "$root/tests/harness/testhost.sh" -c steady-agent=100 -r churn-sync=300:30 -r churn-fetch=60:6 -- \
    "$root/scripts/soak.sh" --inside "$build" "$seconds" "$warmup" "$keep" steady-agent=100
