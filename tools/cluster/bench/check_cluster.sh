#!/usr/bin/env bash
# Room checks per second through HAProxy with one and with two back ends on one
# PostgreSQL database (the ratio is the figure; goal >= 1.7), and one back end on an
# SQLite file beside them. Every check also asks the room server registry: the
# clusters (cluster.sh) have one registered room server.
#
# One and two back ends are measured in the same cluster, in turns: one HAProxy
# sends to both back ends, a second one (on the same processors, idle while the
# first is measured) to back end 1 only. BENCH_ROUNDS turns; the medians give the
# ratio, so that other work on the machine weighs on both sides alike.
#
# On one machine the parts would share every processor, and a second back end would
# only take processors from the first one and from PostgreSQL. To stand in for
# separate machines each part runs on processors of its own (taskset), the same in
# every run: BENCH_CPUS_<PART> (lists as taskset -c takes them) change the layout.
# Other work on the machine still shares these processors.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SECONDS_EACH=${BENCH_SECONDS:-3}
ROUNDS=${BENCH_ROUNDS:-3}
# Enough requests in flight to keep two back ends busy (HAProxy sends each at most 64
# at once): with fewer, the time a request takes, not the back ends, bounds the rate.
CONNECTIONS=${BENCH_CONNECTIONS:-128}
THREADS=${BENCH_THREADS:-2}
LOG_LEVEL=${BENCH_LOG_LEVEL:-1}
CPUS_WRK=${BENCH_CPUS_WRK:-12-13}
CPUS_HAPROXY=${BENCH_CPUS_HAPROXY:-10-11}
CPUS_PG=${BENCH_CPUS_PG:-6-9}
CPUS_WEBD1=${BENCH_CPUS_WEBD1:-2-3}
CPUS_WEBD2=${BENCH_CPUS_WEBD2:-4-5}
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
export SECONDS_EACH ROUNDS CONNECTIONS THREADS CPUS_WRK CPUS_HAPROXY

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Inside cluster.sh: logs one member in; prints "NAME requests/s" for each measurement.
if [ "${1:-}" = "--inside" ]; then
    shift
    answer=$(curl -s -d 'p={"NAME":"member1","PASSWORD":"member123"}' "$CLUSTER_URL/lobby/login")
    token=$(printf '%s' "$answer" | sed -n 's/.*"TOKEN":"\([0-9a-f]*\)".*/\1/p')
    [ -n "$token" ] || { echo "login failed: $answer" >&2; exit 1; }
    first=$(curl -s -d "p={\"GID\":20001,\"TOKEN\":\"$token\",\"ROOMID\":2001}" "$CLUSTER_URL/service/check")
    case "$first" in *'"RES":1'*) ;; *) echo "check failed: $first" >&2; exit 1 ;; esac
    # rps URL: runs wrk on the check there; prints requests/s.
    rps() {
        local out bad
        out=$(PARLA_GID=20001 PARLA_TOKEN="$token" PARLA_ROOM=2001 taskset -c "$CPUS_WRK" wrk \
            -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" -s "$HERE/check_room.lua" "$1/service/check")
        bad=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
        [ -z "$bad" ] || { echo "non-2xx answers from $1: $bad" >&2; exit 1; }
        printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}'
    }
    if [ "${1:-}" = "--single" ]; then
        r=$(rps "$CLUSTER_URL")
        printf 'one %s\n' "$r"
        exit 0
    fi
    # The second HAProxy: the cluster's configuration with back end 1 alone.
    read -r port1 _ <<<"$WEBD_PORTS"
    one_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    python3 - "$ROOT/tools/cluster/haproxy.cfg.in" "$CLUSTER_DIR/haproxy-one.cfg" \
        "127.0.0.1:$one_port" "    server webd1 127.0.0.1:$port1 check" <<'EOF'
import sys
src, dst, frontend, servers = sys.argv[1:5]
text = open(src).read().replace("@FRONTEND@", frontend).replace("@SERVERS@", servers)
open(dst, "w").write(text)
EOF
    taskset -c "$CPUS_HAPROXY" haproxy -db -f "$CLUSTER_DIR/haproxy-one.cfg" >"$CLUSTER_DIR/haproxy-one.log" 2>&1 &
    one_pid=$!
    trap 'kill "$one_pid" 2>/dev/null || true' EXIT
    ONE_URL="http://127.0.0.1:$one_port"
    for _ in $(seq 100); do
        curl -fsS -o /dev/null "$ONE_URL/lobby/config.js" 2>/dev/null && break
        sleep 0.1
    done
    for _ in $(seq "$ROUNDS"); do
        r=$(rps "$ONE_URL")
        printf 'one %s\n' "$r"
        r=$(rps "$CLUSTER_URL")
        printf 'two %s\n' "$r"
    done
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cluster() {
    "$ROOT/tools/cluster/cluster.sh" --bin "$BUILD_DIR/bin" --rooms 1 --seed-rooms 1 \
        --seed-members 1 --webd-log-level "$LOG_LEVEL" --pin "pg:$CPUS_PG" --pin "haproxy:$CPUS_HAPROXY" \
        --pin "webd1:$CPUS_WEBD1" --pin "webd2:$CPUS_WEBD2" "$@"
}
echo "room checks through HAProxy: $THREADS wrk threads, $CONNECTIONS connections, ${SECONDS_EACH}s each," \
    "$ROUNDS turns of 1 and 2 back ends"
echo "load average before the run (other work on the machine): $(cut -d' ' -f1-3 /proc/loadavg)"
echo "processors (taskset, standing in for machines): wrk $CPUS_WRK, HAProxy $CPUS_HAPROXY," \
    "PostgreSQL $CPUS_PG, back end 1 $CPUS_WEBD1, back end 2 $CPUS_WEBD2"
cluster --web 2 -- "$HERE/check_cluster.sh" --inside >"$tmp/pg"
cluster --web 1 --sqlite -- "$HERE/check_cluster.sh" --inside --single >"$tmp/sqlite"
awk '{ printf "  turn %-3s %s %10.0f checks/s\n", $1 == "one" ? ++a : ++b, $1 == "one" ? "1 back end " : "2 back ends", $2 }' "$tmp/pg"
one=$(awk '$1 == "one" { print $2 }' "$tmp/pg" | median)
two=$(awk '$1 == "two" { print $2 }' "$tmp/pg" | median)
lite=$(awk '{ print $2 }' "$tmp/sqlite")
awk -v one="$one" -v two="$two" -v lite="$lite" 'BEGIN {
    printf "PostgreSQL, 1 back end (median)  %10.0f checks/s\n", one
    printf "PostgreSQL, 2 back ends (median) %10.0f checks/s\n", two
    printf "SQLite, 1 back end               %10.0f checks/s\n", lite
    printf "2 back ends / 1 back end (PostgreSQL): %.2f   (goal >= 1.7)\n", two / one
    printf "PostgreSQL / SQLite, 1 back end:       %.2f\n", one / lite
}'
