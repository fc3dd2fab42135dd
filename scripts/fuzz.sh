#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
source "$(dirname "$0")/lib.sh"
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
dir="$ROOT/build-fuzz"
configure_fuzz_build "$dir" -- parla_fuzzers
shopt -s nullglob
targets=("$dir"/fuzz/*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "== no fuzz targets"
    exit 0
fi
# Run the targets side by side, a bounded time each.
pids=()
for t in "${targets[@]}"; do
    name=$(basename "$t")
    corpus="$dir/corpus/$name"
    mkdir -p "$corpus"
    seeds=$(find "$ROOT" -path "$ROOT/build*" -prune -o -type d -path "*/fuzz/corpus/$name" -print | head -1)
    [ -d "$seeds" ] || seeds=""
    echo "== fuzzing $name for ${FUZZ_SECONDS}s"
    (cd "$dir" && "$t" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" $seeds >"$dir/$name.fuzz.log" 2>&1) &
    pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
    pid=${entry%%:*}
    name=${entry#*:}
    if wait "$pid"; then
        echo "== $name: $(grep -E '^stat::number_of_executed_units' "$dir/$name.fuzz.log" | awk '{print $2}') runs, no crash"
    else
        echo "== $name FAILED"
        tail -50 "$dir/$name.fuzz.log"
        status=1
    fi
done
exit $status
