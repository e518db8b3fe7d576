#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer into build-fuzz/ and runs each
# for a bounded time, one after another, starting from its corpus in tests/fuzz/<target>/.
#   scripts/fuzz.sh [--seconds N] [--keep] [TARGET...]
#     --seconds N   time per target (default 60, or FUZZ_SECONDS)
#     --keep        afterwards, add the inputs that reached new coverage to tests/fuzz/<target>/
#                   (review them before committing)
#     TARGET        only these targets (default: all)
# New inputs collect in build-fuzz/corpus/<target>/, crashes in build-fuzz/artifacts/<target>/.
# Exits non-zero when a target found a crash or a broken property.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
keep=0
targets=()
while (($#)); do
    case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "unknown option: $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done
[[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || { echo "--seconds wants a positive whole number" >&2; exit 2; }

scripts/setup.sh --fuzz
build=build-fuzz
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
nice cmake --build "$build" --parallel 2

if ((${#targets[@]} == 0)); then
    for dir in tests/fuzz/*/; do
        name=$(basename "$dir")
        [[ -f tests/fuzz/targets/$name.cpp ]] && targets+=("$name")
    done
fi

failed=()
summary=()
for target in "${targets[@]}"; do
    exe=$build/fuzz_$target
    [[ -x "$exe" ]] || { echo "no fuzz target $target" >&2; exit 2; }
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    log=$build/$target.log
    echo "== $target: $seconds s"
    # Input sizes stay small, so that each run tries many; the seeds show the shapes that matter.
    dict=()
    case "$target" in
    json_* | geo_answers) dict=(-dict=tests/fuzz/dicts/json.dict) ;;
    addresses | geo_address) dict=(-dict=tests/fuzz/dicts/addresses.dict) ;;
    esac
    status=0
    nice "$exe" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
        "$build/corpus/$target" "tests/fuzz/$target" >"$log" 2>&1 || status=$?
    coverage=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 |
        sed -E 's/.*(cov: [0-9]+ ft: [0-9]+ corp: [0-9]+\/[0-9]+[a-zA-Z]*).*/\1/' || true)
    runs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}' || true)
    persec=$(grep -E '^stat::average_exec_per_sec:' "$log" | awk '{print $2}' || true)
    if ((status != 0)); then
        failed+=("$target")
        grep -E 'ERROR|fuzz property broken|SUMMARY|Test unit written' "$log" | head -8 >&2 || true
        summary+=("$target: FAILED (exit $status), see $log")
    else
        summary+=("$target: ${runs:-?} runs, ${persec:-?} exec/s, ${coverage:-no final line}")
    fi
    if ((keep && status == 0)); then
        # A small set of inputs that together reach everything the kept corpus and this run reached
        # (set cover, branch coverage without hit counts); the ones not kept yet are added.
        chosen=$build/keep/$target
        rm -rf "$chosen" && mkdir -p "$chosen"
        nice "$exe" -merge=1 -set_cover_merge=1 -use_counters=0 -max_len=4096 "$chosen" \
            "tests/fuzz/$target" "$build/corpus/$target" >>"$log" 2>&1
        kept=$(cd "tests/fuzz/$target" && sha1sum -- * | cut -d' ' -f1)
        added=0
        for file in "$chosen"/*; do
            [[ -f "$file" ]] || continue
            sum=$(sha1sum "$file" | cut -d' ' -f1)
            grep -qx "$sum" <<<"$kept" && continue
            cp "$file" "tests/fuzz/$target/$sum"
            added=$((added + 1))
        done
        summary[-1]+="; $added inputs added to tests/fuzz/$target"
    fi
done

echo
echo "Fuzzing summary ($seconds s per target):"
printf '  %s\n' "${summary[@]}"
if ((${#failed[@]})); then
    echo "Failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
    exit 1
fi
