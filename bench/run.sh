#!/bin/sh
# Runs every benchmark on real sockets and prints the table of figures with their targets.
#
#   bench/run.sh [BUILD_DIR [PART...]]   (as root: the test hosts live in network namespaces)
#
# PARTs pick what to run (default all): capture startup overhead memory snapshot lock page core.
# BUILD_DIR defaults to build-bench and must hold a Release build of parvel, the stand-ins and
# the bench targets:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench
# Every connection goes to test hosts made by tests/harness/testhost.sh; the service under
# measurement runs inside the harness's namespace, so it sees exactly those connections and
# owns the dashboard port there. Takes about four minutes.

set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
harness="$root/tests/harness/testhost.sh"

# The part that runs inside the harness's host namespace: one service measurement.
if [ "${1:-}" = "--inside" ]; then
    what=$2 build=$3
    data=$(mktemp -d)
    svc=""
    finish() {
        [ -n "$svc" ] && kill -TERM "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
        rm -rf "$data"
    }
    trap finish EXIT
    export ProgramData="$data"
    # Browser starters that only record what they were asked to open.
    export PATH="$root/tests/fixtures/browser:$PATH"
    probe="$build/bench/parvel_service_probe"
    start_service() {
        "$build/parvel" >"$data/out.log" 2>&1 &
        svc=$!
        "$probe" wait-health 20 || { echo "service did not answer" >&2; exit 1; }
    }
    # utime + stime + cutime + cstime of the service, in clock ticks.
    ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$svc/stat"; }
    rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$svc/status"; }
    case "$what" in
        startup)
            for i in 1 2 3 4 5; do "$probe" startup "$build/parvel"; done |
                sed 's/startup_ms=//' | sort -n | awk '{ v[NR] = $1 } END { print "startup_ms=" v[3] }'
            ;;
        overhead)
            start_service
            sleep 10
            t0=$(ticks)
            sleep 60
            t1=$(ticks)
            hz=$(getconf CLK_TCK)
            awk -v d=$((t1 - t0)) -v hz="$hz" 'BEGIN { printf "overhead_pct=%.3f\n", d / hz / 60 * 100 }'
            ;;
        memory)
            start_service
            sleep 21 # ten cycles of two seconds after the first
            echo "rss_mb=$(rss_mb)"
            ;;
        memory-load)
            start_service
            sleep 21
            echo "rss_mb=$(rss_mb)"
            # wrk: 8 clients, each a thread with one kept-alive connection, for 10 s; its latency
            # percentiles in ms. Then the same 8 connections shared by 2 threads (wrk's own
            # example), where a thread that reads one 3.9 MB answer keeps three other clients
            # waiting, so part of what it measures is the client's own queue.
            wrk_run() {
                wrk -t"$1" -c8 -d10s --latency "http://127.0.0.1:8765/api/snapshot" | awk -v p="$2" '
                    function ms(v) {
                        if (v ~ /us$/) return v / 1000
                        if (v ~ /ms$/) return v + 0
                        if (v ~ /s$/) return v * 1000
                        return v
                    }
                    $1 == "50%" { printf "%s_median_ms=%.1f\n", p, ms($2) }
                    $1 == "99%" { printf "%s_p99_ms=%.1f\n", p, ms($2) }
                    / requests in / { printf "%s_requests=%s\n", p, $1 }
                    /Non-2xx|Socket errors/ { bad = 1 }
                    END { printf "%s_errors=%s\n", p, bad ? "yes" : "none" }'
            }
            wrk_run 8 wrk
            wrk_run 2 wrk2
            # The same load from our own client, which also parses every response.
            "$probe" load /api/snapshot 8 10
            ;;
    esac
    exit 0
fi

build=$(cd "${1:-$root/build-bench}" && pwd)
[ $# -gt 0 ] && shift
parts=${*:-capture startup overhead memory snapshot lock page core}
want() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }
command -v wrk >/dev/null || { echo "wrk is missing: apt-get install wrk" >&2; exit 1; }
for f in parvel shims/powershell.exe bench/conn_holder bench/parvel_capture_cost bench/parvel_service_probe \
    bench/parvel_lock_wait; do
    [ -x "$build/$f" ] || { echo "missing $build/$f: build the Release tree first (see bench/README.md)" >&2; exit 1; }
done
export PARVEL_HOLDER="$build/bench/conn_holder"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Splits n connections between two named programs.
hosts() {
    n=$1
    shift
    "$harness" -c "alpha-agent=$((n / 2))" -c "beta-sync=$((n - n / 2))" -- "$@"
}

if want capture; then
    for n in 100 1000 10000; do
        echo "capture cost at $n connections..." >&2
        echo "capture.$n $(hosts "$n" "$build/bench/parvel_capture_cost" "$build/shims" 7)" >>"$out"
    done
fi
if want startup; then
    echo "start-up..." >&2
    echo "startup $(hosts 200 sh "$0" --inside startup "$build")" >>"$out"
fi
if want overhead; then
    echo "collector overhead at 200 connections (70 s)..." >&2
    echo "overhead $(hosts 200 sh "$0" --inside overhead "$build")" >>"$out"
fi
if want memory; then
    echo "memory at 1000 connections..." >&2
    echo "mem.1000 $(hosts 1000 sh "$0" --inside memory "$build")" >>"$out"
fi
if want memory || want snapshot; then
    echo "memory and /api/snapshot at 10000 connections..." >&2
    echo "mem.10000 $(hosts 10000 sh "$0" --inside memory-load "$build" | tr '\n' ' ')" >>"$out"
fi
if want lock; then
    echo "reader waits on stateMu during cycles at 10000 connections..." >&2
    echo "lock $("$build/bench/parvel_lock_wait" 10000 20)" >>"$out"
fi
if want page; then
    echo "page render and heap in headless Chromium..." >&2
    # In a network namespace of its own: the service's port is fixed.
    echo "page $(unshare --net -- sh -c 'ip link set lo up && exec node "$0" "$1"' "$root/bench/page_render.mjs" \
        "$build/parvel" | tr '\n' ' ')" >>"$out"
fi

if want core && [ -x "$build/bench/parvel_core_bench" ]; then
    echo "in-process pieces..." >&2
    "$build/bench/parvel_core_bench" --benchmark_min_time=0.5 >&2
fi

# key=value of a result line.
get() { sed -n "s/^$1 \(.* \)\{0,1\}$2=\([^ ]*\).*/\2/p" "$out" | head -n 1; }
row() { printf '| %-52s | %-26s | %-22s | %-4s |\n' "$1" "$2" "$3" "$4"; }
# "-" for a figure whose part was not run (or gave nothing).
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print v == "" ? "-" : (v + 0 <= t + 0) ? "met" : "MISSED" }'; }

echo
echo "parvel $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, $(uname -r)"
row "figure" "measured" "target" ""
row "---" "---" "---" "---"
for n in 100 1000 10000; do
    cw=$(get "capture.$n" capture_wall_ms) cc=$(get "capture.$n" capture_cpu_ms)
    sw=$(get "capture.$n" ss_wall_ms) sc=$(get "capture.$n" ss_cpu_ms)
    r=$(get "capture.$n" wall_ratio) rc=$(get "capture.$n" cpu_ratio)
    found=$(get "capture.$n" conns)
    target="" v=""
    if [ "$n" = 10000 ]; then target="at most 2x ss -tanp"; v=$(verdict "$r" 2); fi
    row "capture, $n conns (seen $found): wall ms / CPU ms" "$cw / $cc" "" ""
    row "ss -tanp, same sockets: wall ms / CPU ms" "$sw / $sc" "" ""
    row "capture / ss ratio, $n conns: wall / CPU" "${r}x / ${rc}x" "$target" "$v"
done
v=$(get overhead overhead_pct)
row "collector overhead, 200 conns (% of one core)" "$v %" "at most 0.5 %" "$(verdict "$v" 0.5)"
v=$(get mem.1000 rss_mb)
row "resident memory, 1000 conns, after 10 cycles" "$v MB" "at most 20 MB" "$(verdict "$v" 20)"
v=$(get mem.10000 rss_mb)
row "resident memory, 10000 conns, after 10 cycles" "$v MB" "at most 80 MB" "$(verdict "$v" 80)"
m=$(get mem.10000 wrk_median_ms) p=$(get mem.10000 wrk_p99_ms)
row "/api/snapshot, 10000 conns, 8 clients (wrk): median" "$m ms" "at most 20 ms" "$(verdict "$m" 20)"
row "/api/snapshot, 10000 conns, 8 clients (wrk): p99" "$p ms" "at most 60 ms" "$(verdict "$p" 60)"
row "  (wrk: requests in 10 s / errors)" "$(get mem.10000 wrk_requests) / $(get mem.10000 wrk_errors)" "" ""
row "  (wrk, 8 connections on 2 threads: median / p99 ms)" \
    "$(get mem.10000 wrk2_median_ms) / $(get mem.10000 wrk2_p99_ms)" "" ""
row "  (wrk, 8 connections on 2 threads: requests / errors)" \
    "$(get mem.10000 wrk2_requests) / $(get mem.10000 wrk2_errors)" "" ""
row "  (our client: median / p99 ms)" "$(get mem.10000 median_ms) / $(get mem.10000 p99_ms)" "" ""
row "  (our client: requests / failures / body KB)" "$(get mem.10000 requests) / $(get mem.10000 failures) / $(get mem.10000 body_kb)" "" ""
v=$(get lock hold_max_ms)
row "stateMu: longest exclusive hold in 20 cycles" "$v ms" "under 1 ms" "$(verdict "$v" 1)"
row "  (longest reader wait in those cycles)" "$(get lock wait_max_ms) ms" "" ""
row "  (same reader, no cycles: scheduling noise)" "$(get lock quiet_wait_max_ms) ms" "" ""
row "  (reader waits, 99.9th percentile)" "$(get lock wait_p999_ms) ms" "" ""
v=$(get startup startup_ms)
row "start-up to /api/health (median of 5)" "$v ms" "at most 150 ms" "$(verdict "$v" 150)"
v=$(get page render_ms)
row "page render, 2000 conns, headless Chromium (median)" "$v ms" "at most 50 ms" "$(verdict "$v" 50)"
v=$(get page heap_growth_pct)
row "page heap after 500 renders vs after 10" "$v % ($(get page heap10_mb) -> $(get page heap500_mb) MB)" \
    "within 10 %" "$(verdict "$v" 10)"
