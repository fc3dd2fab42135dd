#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of the check service against
# the same parla-webd answering a static page, on loopback, in one run: on an
# SQLite file, then on a PostgreSQL server of its own (tools/testenv/pg-cluster.sh).
# The static page and the check are measured in turns (BENCH_ROUNDS), and the medians
# give the ratio, so that other work on the machine weighs on both alike. The back
# end, wrk and PostgreSQL run on processors of their own (taskset; BENCH_CPUS_WEBD,
# BENCH_CPUS_WRK, BENCH_CPUS_PG), as on separate machines.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WEBD="$BUILD_DIR/bin/parla-webd"
SECONDS_EACH=${BENCH_SECONDS:-2}
ROUNDS=${BENCH_ROUNDS:-3}
CPUS_WEBD=${BENCH_CPUS_WEBD:-2-3}
CPUS_WRK=${BENCH_CPUS_WRK:-12-13}
CPUS_PG=${BENCH_CPUS_PG:-6-9}
CONNECTIONS=${BENCH_CONNECTIONS:-16}
THREADS=${BENCH_THREADS:-2}

[ -x "$WEBD" ] || { echo "parla-webd not built in $BUILD_DIR"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

tmp=$(mktemp -d)
pid=""
pg_dir=""
stop_webd() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=""
    fi
}
cleanup() {
    stop_webd
    [ -n "$pg_dir" ] && "$ROOT/tools/testenv/pg-cluster.sh" stop "$pg_dir"
    rm -rf "$tmp"
}
trap cleanup EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# run NAME URL [wrk options...]: prints the figures and sets RPS and P99.
run() {
    local name=$1 url=$2
    shift 2
    local out
    out=$(PARLA_TOKEN="$token" taskset -c "$CPUS_WRK" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "$@" "$url")
    RPS=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
    P99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
    local bad
    bad=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
    printf '%-12s %10s req/s   p99 %8s%s\n' "$name" "$RPS" "$P99" "${bad:+   non-2xx $bad}"
}

# bench NAME DATABASE: one back end on that store, the static page and the check.
bench() {
    local name=$1 database=$2
    rm -f "$tmp/port"
    taskset -c "$CPUS_WEBD" "$WEBD" --seed --database "$database" --bind 127.0.0.1 --port 0 --port-file "$tmp/port" \
        --log-file "$tmp/webd-$name.log" --log-level 3 --threads "$((CONNECTIONS + 2))" \
        --database-connections "$((CONNECTIONS + 2))" &
    pid=$!
    for _ in $(seq 300); do
        [ -s "$tmp/port" ] && break
        sleep 0.1
    done
    local port base answer first
    port=$(cat "$tmp/port")
    base="http://127.0.0.1:$port"
    answer=$(curl -s -d 'p={"NAME":"alice","PASSWORD":"alice123"}' "$base/lobby/login")
    token=$(printf '%s' "$answer" | sed -n 's/.*"TOKEN":"\([0-9a-f]*\)".*/\1/p')
    [ -n "$token" ] || { echo "login failed: $answer"; exit 1; }
    first=$(curl -s -d "p={\"GID\":10001,\"TOKEN\":\"$token\",\"ROOMID\":1001}" "$base/service/check")
    case "$first" in
        *'"RES":1'*) ;;
        *) echo "check failed: $first"; exit 1 ;;
    esac
    echo "parla-webd on $name ($base), $THREADS wrk threads, $CONNECTIONS connections," \
        "${SECONDS_EACH}s each, $ROUNDS turns"
    local statics=() checks=()
    for _ in $(seq "$ROUNDS"); do
        run "static page" "$base/pages/pub.html"
        statics+=("$RPS")
        run "check" "$base/service/check" -s "$HERE/check.lua"
        checks+=("$RPS")
    done
    local static_rps check_rps
    static_rps=$(printf '%s\n' "${statics[@]}" | median)
    check_rps=$(printf '%s\n' "${checks[@]}" | median)
    awk -v n="$name" -v c="$check_rps" -v s="$static_rps" \
        'BEGIN { printf "check / static page (%s), medians %.0f / %.0f: %.3f   (goal >= 0.5)\n", n, c, s, c / s }'
    stop_webd
}

echo "load average before the run (other work on the machine): $(cut -d' ' -f1-3 /proc/loadavg)"
echo "processors (taskset, standing in for machines): back end $CPUS_WEBD, wrk $CPUS_WRK, PostgreSQL $CPUS_PG"
bench SQLite "$tmp/webd.sqlite"
# Beside $tmp, which only we may enter: the server runs as another user.
pg_dir=$(mktemp -u /tmp/parla-bench-pg.XXXXXX)
if uri=$(taskset -c "$CPUS_PG" "$ROOT/tools/testenv/pg-cluster.sh" start "$pg_dir" $$); then
    export PGPASSFILE="$pg_dir/pgpass"
    bench PostgreSQL "$uri"
else
    pg_dir=""
    echo "PostgreSQL: not measured (no test server could be started)"
fi
