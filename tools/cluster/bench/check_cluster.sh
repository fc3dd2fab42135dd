#!/usr/bin/env bash
# Room checks per second through HAProxy, in one run: one and two back ends on
# PostgreSQL (the ratio is the figure; goal >= 1.7), and one back end on an
# SQLite file beside them. Each a local cluster of its own (cluster.sh) with one
# registered room server, so every check also asks the room server registry.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SECONDS_EACH=${BENCH_SECONDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-32}
THREADS=${BENCH_THREADS:-2}
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

# Inside cluster.sh: logs one member in and runs wrk on the check; prints requests/s.
if [ "${1:-}" = "--inside" ]; then
    answer=$(curl -s -d 'p={"NAME":"member1","PASSWORD":"member123"}' "$CLUSTER_URL/lobby/login")
    token=$(printf '%s' "$answer" | sed -n 's/.*"TOKEN":"\([0-9a-f]*\)".*/\1/p')
    [ -n "$token" ] || { echo "login failed: $answer" >&2; exit 1; }
    first=$(curl -s -d "p={\"GID\":20001,\"TOKEN\":\"$token\",\"ROOMID\":2001}" "$CLUSTER_URL/service/check")
    case "$first" in *'"RES":1'*) ;; *) echo "check failed: $first" >&2; exit 1 ;; esac
    out=$(PARLA_GID=20001 PARLA_TOKEN="$token" PARLA_ROOM=2001 wrk -t"$THREADS" -c"$CONNECTIONS" \
        -d"${SECONDS_EACH}s" -s "$HERE/check_room.lua" "$CLUSTER_URL/service/check")
    bad=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
    [ -z "$bad" ] || { echo "non-2xx answers: $bad" >&2; exit 1; }
    printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}' >"$CLUSTER_DIR/../check-rps.$$"
    mv "$CLUSTER_DIR/../check-rps.$$" "$RESULT"
    exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
measure() {
    local name=$1
    shift
    RESULT="$tmp/$name" "$ROOT/tools/cluster/cluster.sh" --bin "$BUILD_DIR/bin" --rooms 1 \
        --seed-rooms 1 --seed-members 1 "$@" -- "$HERE/check_cluster.sh" --inside
    printf '%-28s %10s checks/s\n' "$name" "$(cat "$tmp/$name")"
}
export RESULT
echo "room checks through HAProxy: $THREADS wrk threads, $CONNECTIONS connections, ${SECONDS_EACH}s each"
measure "PostgreSQL, 1 back end" --web 1
measure "PostgreSQL, 2 back ends" --web 2
measure "SQLite, 1 back end" --web 1 --sqlite
awk -v one="$(cat "$tmp/PostgreSQL, 1 back end")" -v two="$(cat "$tmp/PostgreSQL, 2 back ends")" \
    -v lite="$(cat "$tmp/SQLite, 1 back end")" 'BEGIN {
    printf "2 back ends / 1 back end (PostgreSQL): %.2f   (goal >= 1.7)\n", two / one
    printf "PostgreSQL / SQLite, 1 back end:       %.2f\n", one / lite
}'
