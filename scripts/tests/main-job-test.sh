#!/usr/bin/env bash
# main-job-test.sh BIN_DIR: two main jobs on other ports at the same time each
# come up in a folder of their own; a run on a folder in use is refused with a
# clear message; a back end that cannot start shows its own error.
set -euo pipefail
bin=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
base=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$base"
}
trap cleanup EXIT
source "$root/tools/testenv/room-services.sh"
unset DISPLAY WAYLAND_DISPLAY
export PARLA_XVFB=0 PARLA_RUN_BASE="$base" PARLA_RUN_SECONDS=120
fail() {
    echo "main-job-test: $*" >&2
    for f in "$base"/*.txt; do echo "== $f"; cat "$f"; done >&2
    exit 1
}
start() {  # web-port room-port name
    PARLA_WEB_PORT=$1 PARLA_ROOM_PORT=$2 setsid "$root/scripts/main-job.sh" "$bin" >"$base/$3.txt" 2>&1 &
    pids+=($!)
}
w1=$(free_port) r1=$(free_port) w2=$(free_port) r2=$(free_port)
start "$w1" "$r1" first
wait_for 60 grep -q "Parla is running" "$base/first.txt" || fail "the first run did not come up"
start "$w2" "$r2" second
wait_for 60 grep -q "Parla is running" "$base/second.txt" || fail "a second run on other ports did not come up"
for w in "$w1" "$w2"; do
    test -s "$base/$w/parla-webd.sqlite" || fail "no database in $base/$w"
    curl -sf "http://127.0.0.1:$w/lobby/rooms" | grep -q '"RES":1' || fail "the back end on $w does not answer"
done
grep -q "RES 1" "$base/second.txt" || fail "the second run's room check failed"

# The first run's folder is in use.
set +e
PARLA_WEB_PORT=$w1 PARLA_ROOM_PORT=$(free_port) "$root/scripts/main-job.sh" "$bin" >"$base/third.txt" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "a run on a folder in use went on"
grep -q "Another run of the main job uses $base/$w1" "$base/third.txt" || fail "no clear message for a folder in use"

# A back end that cannot open its database: its own words, not a time-out.
w4=$(free_port)
mkdir -p "$base/$w4/parla-webd.sqlite"
set +e
PARLA_WEB_PORT=$w4 PARLA_ROOM_PORT=$(free_port) "$root/scripts/main-job.sh" "$bin" >"$base/fourth.txt" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] || fail "a run whose back end failed went on"
grep -q "parla-webd did not start" "$base/fourth.txt" || fail "the failure does not name the back end"
grep -q "cannot open database" "$base/fourth.txt" || fail "the back end's own error is not shown"
if grep -q "Nothing answers" "$base/fourth.txt"; then fail "a failed start reported as a time-out"; fi
echo "main-job-test: ok"
