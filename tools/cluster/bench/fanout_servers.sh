#!/usr/bin/env bash
# Members served per room server with 1, 2 and 3 room servers of one cluster
# (cluster.sh: one back end, HAProxy, the room servers registered), each under the
# audio fan-out benchmark's load (server/bench: one speaker, 200 listeners, then a
# burst) in a room of its own: the members log in through the load balancer, and
# their room checks choose each room's server and give their tickets. The figure is
# the burst's packets forwarded per second divided by the 25 packets a second one
# listener takes from one speaker; the figure per server at 2 and 3 servers beside
# the one at 1 of the same run (goal: linear within 10 %, a ratio >= 0.9).
#
# To stand in for separate machines each room server, and each room's load
# generator, runs on processors of its own (taskset), the same at 1, 2 and 3
# servers (BENCH_CPUS_ROOMD and BENCH_CPUS_LOAD: one list per server). Other work
# on the machine still shares them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
BENCH="$BUILD_DIR/bench/roomd_audio_bench"
read -r -a CPUS_ROOMD <<<"${BENCH_CPUS_ROOMD:-2 3 4}"
read -r -a CPUS_LOAD <<<"${BENCH_CPUS_LOAD:-5-6 7-8 9-10}"
MEMBERS=201 # the benchmark's speaker and listeners
[ -x "$BENCH" ] || { echo "roomd_audio_bench not built in $BUILD_DIR/bench"; exit 1; }

# Inside cluster.sh: for 1, 2 and 3 rooms, room checks, then one benchmark per room
# at once; prints "N MEMBERS" (the mean members served per server) for each.
if [ "${1:-}" = "--inside" ]; then
    for n in 1 2 3; do
        python3 "$HERE/room_tickets.py" "$n" "$MEMBERS" "$CLUSTER_DIR"
        rm -f "$CLUSTER_DIR"/run-*.log
        pids=()
        for i in $(seq "$n"); do
            PARLA_BENCH_TICKETS="$CLUSTER_DIR/room-$i" taskset -c "${CPUS_LOAD[$((i - 1))]}" "$BENCH" \
                >"$CLUSTER_DIR/run-$i.log" 2>&1 &
            pids+=($!)
        done
        for pid in "${pids[@]}"; do
            wait "$pid" || { cat "$CLUSTER_DIR"/run-*.log >&2; exit 1; }
        done
        cat "$CLUSTER_DIR"/run-*.log |
            awk -v n="$n" '/^parla-roomd: PT_AUDIO burst:/ { sum += $4; k++ } END {
                if (k != n) exit 1; printf "%d %.0f\n", n, sum / k / 25 }'
    done
    exit 0
fi

echo "members served per room server, through the registry (audio fan-out load; 25 packets/s per listener)"
echo "one cluster of 3 registered room servers; rooms loaded at once: 1, then 2, then 3"
echo "load average before the run (other work on the machine): $(cut -d' ' -f1-3 /proc/loadavg)"
echo "processors (taskset, standing in for machines): room servers ${CPUS_ROOMD[*]}; their load ${CPUS_LOAD[*]}"
pins=()
for i in 1 2 3; do
    pins+=(--pin "roomd$i:${CPUS_ROOMD[$((i - 1))]}")
done
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$ROOT/tools/cluster/cluster.sh" --bin "$BUILD_DIR/bin" --web 1 --sqlite --rooms 3 \
    --seed-rooms 3 --seed-members "$((3 * MEMBERS))" --webd-log-level 2 "${pins[@]}" \
    --roomd-option "stream-audio-packets-per-second = 1000000" \
    --roomd-option "stream-audio-bytes-per-second = 0" \
    --roomd-option "idle-timeout-ms = 600000" \
    -- "$HERE/fanout_servers.sh" --inside >"$tmp"
awk '$1 == 1 { one = $2; printf "1 server : %8d members per server\n", one }
     $1 > 1 { printf "%d servers: %8d members per server, ratio to 1 server %.2f   (goal >= 0.9)\n", $1, $2, $2 / one }' "$tmp"
