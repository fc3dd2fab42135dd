#!/usr/bin/env bash
# End-to-end run of the room window under Xvfb: the web back end (seeded),
# the room server, two room windows (alice, bob) started through launch
# records, and the headless client (carol) taking mic 1 and whispering to
# alice. Saves a screenshot.
#   e2e.sh BIN_DIR OUT_DIR
set -euo pipefail

source "$(dirname "$0")/../../../../tools/testenv/room-services.sh"
e2e_setup "$1" "$2"
cd "$bin"  # the room client finds its pictures in the current directory
# bob's public page comes through a server that holds pages back for 1.5 s, so
# that chat arrives while it loads.
python3 "$(dirname "$0")/../../../../tools/testenv/slow-pages.py" "$work/slow.port" "$web" 1.5 &
pids+=($!)
wait_for 20 test -s "$work/slow.port"
slow="http://127.0.0.1:$(cat "$work/slow.port")"
start_window() {  # name password gid [public page base]
    local record
    record=$(launch_record "$1" "$2")
    if [ -n "${4:-}" ]; then
        record=$(python3 - "$record" "$web" "$4" <<'PY'
import base64, json, sys
r = json.loads(sys.argv[1])
url = base64.b64decode(r["PUB_URL"]).decode().replace(sys.argv[2], sys.argv[3])
r["PUB_URL"] = base64.b64encode(url.encode()).decode()
print(json.dumps(r))
PY
)
    fi
    start_room_window "$bin" "$work" "$1" "$3" "$record"
}
start_window alice alice123 10001
sleep 1
start_window bob bob123 10002 "$slow"
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

# carol: a room check (so that the room server accepts her), then the headless client.
carol_ticket=$(room_ticket carol carol123)
mkfifo "$work/client.in"
"$bin/parla-client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 \
    --ticket "$carol_ticket" \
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

# Typed into alice's window: it reaches bob's public page and the headless client.
echo "say typed-by-alice" >>"$work/page-alice.ctl"
wait_for 30 grep -q "typed-by-alice" "$work/page-bob.pub"
wait_for 30 grep -q "typed-by-alice" "$work/client.out"

# bob clicks alice's nickname in his public page: alice becomes his chat target.
echo "click-nick 10001" >>"$work/page-bob.ctl"
wait_for 30 grep -q "^combo 大家|Alice$" "$work/page-bob.state" || {
    echo "e2e: clicking alice's name did not choose her:" >&2
    cat "$work/page-bob.state" "$work/page-bob.events" >&2
    exit 1
}
echo "e2e: bob's $(grep '^combo' "$work/page-bob.state") after $(grep clicked "$work/page-bob.events" | cut -d' ' -f2-)"

# Chat arriving while bob's public page loads again is held and shown in order.
echo "reload-pub" >>"$work/page-bob.ctl"
wait_for 2 grep -q "reloading" "$work/page-bob.events"  # the page is held 1.5 s
for i in 1 2 3 4 5 6; do echo "say order-$i" >&3; done
wait_for 30 grep -q "order-6" "$work/page-bob.pub"
order=$(grep -o "order-[0-9]" "$work/page-bob.pub" | tr '\n' ' ')
test "$order" = "order-1 order-2 order-3 order-4 order-5 order-6 " || {
    echo "e2e: lines held during the load came out as: $order" >&2
    exit 1
}
loaded=$(grep "pub loaded" "$work/page-bob.events" | tail -1 | cut -d' ' -f1)
first=$(grep "^order-1 " "$work/page-alice.seen" | cut -d' ' -f2)
echo "e2e: order kept through the reload; order-1 on alice's page at $first, bob's page loaded at $loaded"
test "$first" -lt "$loaded" || {
    echo "e2e: the lines reached alice only after bob's page had loaded; nothing was held" >&2
    exit 1
}

# Chat latency: typed and sent in alice's window, until the line is in bob's public page.
for i in $(seq 1 20); do
    echo "say lat-$i" >>"$work/page-alice.ctl"
    wait_for 30 grep -q "^lat-$i " "$work/page-bob.seen"
done
python3 - "$work/page-alice.events" "$work/page-bob.seen" <<'PY'
import statistics, sys
sent = {}
for line in open(sys.argv[1]):
    ms, *what = line.split()
    if what[:1] == ["said"] and what[1].startswith("lat-"):
        sent[what[1]] = int(ms)
seen = dict((t, int(ms)) for t, ms in (l.split() for l in open(sys.argv[2])))
d = sorted(seen[t] - sent[t] for t in sent if t in seen)
print("e2e: chat latency, send click to line in the other window's page, %d lines: "
      "min %d ms, median %d ms, p90 %d ms, max %d ms"
      % (len(d), d[0], statistics.median(d), d[int(len(d) * 0.9) - 1], d[-1]))
PY

echo "quit" >&3
exec 3>&-
grep -c "MEMBER_JOIN" "$work/client.out" | sed 's/^/e2e: carol saw members: /'
cp "$work"/demba-*.log "$work"/page-* "$work/roomd.log" "$work/client.out" "$out/" 2>/dev/null || true
echo "e2e: screenshot $out/room-window.png"
