#!/usr/bin/env bash
# Gift consumes per second (token check, balance check and charge in one transaction, a
# request id each) beside the check service on the same parla-webd, on loopback, in one run;
# then the balance says how many were charged.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
WEBD="$BUILD_DIR/bin/parla-webd"
SECONDS_EACH=${BENCH_SECONDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-16}
THREADS=${BENCH_THREADS:-2}
BALANCE=1000000000

[ -x "$WEBD" ] || { echo "parla-webd not built in $BUILD_DIR"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

tmp=$(mktemp -d)
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

"$WEBD" --seed --seed-balance "$BALANCE" --database "$tmp/webd.sqlite" --bind 127.0.0.1 \
    --port 0 --port-file "$tmp/port" --log-file "$tmp/webd.log" --log-level 3 \
    --threads "$((CONNECTIONS + 2))" &
pid=$!
for _ in $(seq 300); do
    [ -s "$tmp/port" ] && break
    sleep 0.1
done
port=$(cat "$tmp/port")
base="http://127.0.0.1:$port"

login() {
    curl -s -d 'p={"NAME":"alice","PASSWORD":"alice123"}' "$base/lobby/login"
}
answer=$(login)
token=$(printf '%s' "$answer" | sed -n 's/.*"TOKEN":"\([0-9a-f]*\)".*/\1/p')
[ -n "$token" ] || { echo "login failed: $answer"; exit 1; }
first=$(curl -s -d "p={\"GID\":10001,\"TOKEN\":\"$token\",\"ROOMID\":1001}" "$base/service/check")
case "$first" in
    *'"RES":1'*) ;;
    *) echo "check failed: $first"; exit 1 ;;
esac

# run NAME URL [wrk options...]: prints the figures and sets RPS and COUNT.
run() {
    local name=$1 url=$2
    shift 2
    local out
    out=$(PARLA_TOKEN="$token" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_EACH}s" --latency "$@" "$url")
    RPS=$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ {print $2}')
    COUNT=$(printf '%s\n' "$out" | awk '/requests in/ {print $1}')
    local p99 bad
    p99=$(printf '%s\n' "$out" | awk '$1 == "99%" {print $2}')
    bad=$(printf '%s\n' "$out" | awk '/Non-2xx/ {print $NF}')
    printf '%-12s %10s req/s   p99 %8s%s\n' "$name" "$RPS" "$p99" "${bad:+   non-2xx $bad}"
}

echo "parla-webd on $base, $THREADS wrk threads, $CONNECTIONS connections, ${SECONDS_EACH}s each"
run "check" "$base/service/check" -s "$HERE/check.lua"
check_rps=$RPS
run "consume" "$base/service/consume" -s "$HERE/consume.lua"
consume_rps=$RPS
requests=$COUNT
left=$(login | sed -n 's/.*"BALANCE":\([0-9]*\).*/\1/p')
awk -v c="$consume_rps" -v k="$check_rps" 'BEGIN { printf "consume / check: %.3f\n", c / k }'
# Each rose costs 10: requests sent against gifts charged.
awk -v n="$requests" -v b="$BALANCE" -v l="$left" \
    'BEGIN { printf "consumes sent %d, charged %d\n", n, (b - l) / 10 }'
