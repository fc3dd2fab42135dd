#!/usr/bin/env bash
# Members served per room server with 1, 2 and 3 room servers on this machine at
# once, each under the audio fan-out benchmark's load (server/bench: one speaker,
# 200 listeners, then a burst): the burst's packets forwarded per second divided
# by the 25 packets a second one listener takes from one speaker. The figure per
# server at 2 and 3 servers beside the one at 1 (goal: linear within 10 %, a
# ratio >= 0.9). The servers share the machine's cores with their listeners.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
BENCH="$BUILD_DIR/bench/roomd_audio_bench"
[ -x "$BENCH" ] || { echo "roomd_audio_bench not built in $BUILD_DIR/bench"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# served N: runs N benchmarks at once; prints the mean members served per server.
served() {
    local n=$1 pids=() i
    for i in $(seq "$n"); do
        "$BENCH" >"$tmp/run-$n-$i.log" 2>&1 &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do
        wait "$pid" || { cat "$tmp"/run-"$n"-*.log >&2; exit 1; }
    done
    cat "$tmp"/run-"$n"-*.log |
        awk '/^parla-roomd: PT_AUDIO burst:/ { sum += $4; k++ } END {
            if (k == 0) exit 1; printf "%.0f\n", sum / k / 25 }'
}

echo "members served per room server (audio fan-out load; 25 packets/s per listener)"
one=$(served 1)
printf '1 server : %8s members per server\n' "$one"
for n in 2 3; do
    each=$(served "$n")
    awk -v n="$n" -v e="$each" -v o="$one" \
        'BEGIN { printf "%d servers: %8s members per server, ratio to 1 server %.2f   (goal >= 0.9)\n", n, e, e / o }'
done
