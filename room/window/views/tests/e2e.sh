#!/usr/bin/env bash
# End-to-end run of the room window under Xvfb: the web back end (seeded),
# the room server, two room windows (alice, bob) started through launch
# records, and the headless client (carol) taking mic 1 and whispering to
# alice. Saves a screenshot.
#   e2e.sh BIN_DIR OUT_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
out=$2
mkdir -p "$out"
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../../../../tools/testenv/room-services.sh"
start_room_services "$bin" "$work"

printf '[ROOM]\nLOG=0\nMM=1\n' > "$work/parla.ini"
cd "$bin"  # the room client finds its pictures in the current directory
start_window() {  # name password gid
    put_launch_block "$(launch_record "$1" "$2")"
    "$bin/demba_window_e2e" "$work/parla.ini" "$work/demba-$1.log" "$work/page-$1" \
        >"$work/demba-$1.out" 2>&1 &
    pids+=($!)
    wait_for 60 grep -q "GID $3 joined room 1001" "$work/roomd.log"
}
start_window alice alice123 10001
sleep 1
start_window bob bob123 10002
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

# carol: a room check (so that the room server accepts her), then the headless client.
carol=$(curl -sf -X POST "$web/lobby/login" --data-binary 'p={"NAME":"carol","PASSWORD":"carol123"}')
carol_token=$(echo "$carol" | python3 -c 'import json,sys; print(json.load(sys.stdin)["TOKEN"])')
curl -sf -X POST "$web/service/check" \
    --data-binary "p={\"GID\":10003,\"TOKEN\":\"$carol_token\",\"ROOMID\":1001}" >/dev/null
mkfifo "$work/client.in"
"$bin/parla-client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 \
    --nick-gid 10003 --icon 5 <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 3>"$work/client.in"
wait_for 20 grep -q "LOGGED_IN" "$work/client.out"
echo queue >&3
wait_for 20 grep -q "TOKEN_STATUS .*token=1 status=1" "$work/client.out"
sleep 3  # the windows draw the new holder and its countdown
import -window root "$out/room-window.png"
# The member page (right edge) lists alice, bob and carol: three picture rows,
# then white.
mean() { convert "$out/room-window.png" -crop "$1" +repage -colorspace Gray -format '%[fx:mean]' info:; }
rows=$(mean 183x102+1075+72)
below=$(mean 183x34+1075+176)
echo "e2e: member rows mean $rows, below them $below"
awk -v r="$rows" -v b="$below" 'BEGIN { exit !(r < 0.95 && b > 0.97) }' || {
    echo "e2e: the member page does not show three members" >&2
    exit 1
}

# carol whispers to alice, then says something to everybody. Lines from one
# member arrive in order, so once the second is on both public pages the
# whisper has been shown wherever it was going to be: only on alice's private page.
alice_sid=$(grep -o "MEMBER_JOIN sid=[0-9]* level=[0-9-]* gid=10001" "$work/client.out" |
    head -1 | sed 's/MEMBER_JOIN sid=\([0-9]*\).*/\1/')
test -n "$alice_sid"
echo "whisper $alice_sid secret-for-alice" >&3
echo "say hello-everybody" >&3
wait_for 30 grep -q "secret-for-alice" "$work/page-alice.prv"
wait_for 30 grep -q "hello-everybody" "$work/page-alice.pub"
wait_for 30 grep -q "hello-everybody" "$work/page-bob.pub"
wait_for 30 grep -q "登录服务器成功" "$work/page-bob.prv"
for page in alice.pub bob.prv bob.pub; do
    if grep -q "secret-for-alice" "$work/page-$page"; then
        echo "e2e: the whisper to alice shows on $page" >&2
        exit 1
    fi
done
echo "e2e: alice's private page: $(grep "secret-for-alice" "$work/page-alice.prv")"
echo "quit" >&3
exec 3>&-
grep -c "MEMBER_JOIN" "$work/client.out" | sed 's/^/e2e: carol saw members: /'
cp "$work"/demba-*.log "$work"/page-* "$work/roomd.log" "$work/client.out" "$out/" 2>/dev/null || true
echo "e2e: screenshot $out/room-window.png"
