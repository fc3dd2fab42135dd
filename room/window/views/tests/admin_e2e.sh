#!/usr/bin/env bash
# Two room windows under the X display of the caller (alice, level 900, and bob) with the real
# web back end and room server, and carol as a headless member: alice hands carol mic 2, sends
# her roses and a car from the gift dialog, publishes a horn, mutes her and kicks her, all
# through the window's menus and dialogs. Screenshots in OUT: admin-menu.png, gift-dialog.png,
# horn-dialog.png, admin-after.png.
# Usage: admin_e2e.sh BIN_DIR OUT_DIR
set -euo pipefail
fail() {
    echo "admin-e2e: $*" >&2
    for f in "$work"/page-alice.events "$work"/client.out; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -20 "$f" >&2; }
    done
    exit 1
}

source "$(dirname "$0")/../../../../tools/testenv/room-services.sh"
e2e_setup "$1" "$2"
cd "$bin"

alice_record=$(launch_record alice alice123)
alice_token=$(printf '%s' "$alice_record" | python3 -c 'import json,sys; print(json.load(sys.stdin)["TOKEN"])')
start_room_window "$bin" "$work" alice 10001 "$alice_record"
sleep 1
start_room_window "$bin" "$work" bob 10002 "$(launch_record bob bob123)"
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

carol=$(curl -sf -X POST "$web/lobby/login" --data-binary 'p={"NAME":"carol","PASSWORD":"carol123"}')
carol_token=$(echo "$carol" | python3 -c 'import json,sys; print(json.load(sys.stdin)["TOKEN"])')
carol_check() {
    curl -sf -X POST "$web/service/check" \
        --data-binary "p={\"GID\":10003,\"TOKEN\":\"$carol_token\",\"ROOMID\":1001}"
}
carol_ticket=$(carol_check | python3 -c 'import json,sys; print(json.load(sys.stdin)["TICKET"])')
mkfifo "$work/client.in"
"$bin/parla-client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 \
    --ticket "$carol_ticket" --nick-gid 10003 --icon 3 <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 3>"$work/client.in"
wait_for 20 grep -q "LOGGED_IN" "$work/client.out" || fail "carol did not log in"
carol_sid=$(grep -o "LOGGED_IN sid=[0-9]*" "$work/client.out" | head -1 | sed 's/.*sid=//')
alice_sid=$(grep -o "MEMBER_JOIN sid=[0-9]* level=[0-9-]* gid=10001" "$work/client.out" |
    head -1 | sed 's/MEMBER_JOIN sid=\([0-9]*\).*/\1/')
ctl="$work/page-alice.ctl"
sleep 2  # the windows list carol

echo "menu-show $carol_sid" >>"$ctl"
sleep 1.5
import -window root "$out/admin-menu.png"

echo "menu $carol_sid 103" >>"$ctl"
wait_for 20 grep -q "TOKEN_STATUS sid=$carol_sid token=2 status=1 by=$alice_sid" "$work/client.out" ||
    fail "carol did not get mic 2"
echo "admin-e2e: carol holds mic 2, handed out by alice"

echo "choose $carol_sid" >>"$ctl"
echo "gift 1 3" >>"$ctl"
wait_for 30 grep -q "gift ready 1" "$work/page-alice.events" || fail "the shop page chose no rose"
import -window root "$out/gift-dialog.png"
echo "gift-send" >>"$ctl"
wait_for 20 grep -q "DATA from=$alice_sid .*text=B" "$work/client.out" || fail "no small gift line"
echo "gift 3 1" >>"$ctl"
wait_for 30 grep -q "gift ready 3" "$work/page-alice.events" || fail "the shop page chose no car"
echo "gift-send" >>"$ctl"
wait_for 20 grep -q "DATA from=$alice_sid .*text=E" "$work/client.out" || fail "no banner line"
c_line=$(grep -an "DATA from=$alice_sid .*text=C" "$work/client.out" | head -1 | cut -d: -f1)
e_line=$(grep -an "DATA from=$alice_sid .*text=E" "$work/client.out" | head -1 | cut -d: -f1)
[ -n "$c_line" ] && [ "$c_line" -lt "$e_line" ] || fail "the big gift's C did not come before E"
wait_for 20 grep -q "送给" "$work/page-bob.pub" || fail "bob's public page shows no gift"
echo "gift 4 1" >>"$ctl"
wait_for 30 grep -q "gift ready 4" "$work/page-alice.events" || fail "the shop page chose no castle"
echo "gift-send" >>"$ctl"
wait_for 20 grep -q "赠送礼物没成功" "$work/page-alice.prv" || fail "no refusal line for alice"
balance=$(curl -sf -X POST "$web/lobby/login" --data-binary 'p={"NAME":"alice","PASSWORD":"alice123"}' |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["BALANCE"])')
[ "$balance" = "4970" ] || fail "alice's balance is $balance, not 10000 - 30 - 5000"
echo "admin-e2e: roses and a car sent, the castle refused, balance $balance"

echo "horn hello-from-alice" >>"$ctl"
wait_for 20 grep -q "horn ready" "$work/page-alice.events" || fail "no horn dialog"
import -window root "$out/horn-dialog.png"
echo "horn-send" >>"$ctl"
wait_for 20 grep -q "DATA from=$alice_sid to=-1 .*text=D" "$work/client.out" || fail "no horn line"
curl -sf "$web/service/horns" | grep -q '"ROOMID":0' || fail "the horn was not stored with ROOMID 0"

echo "menu $carol_sid 113" >>"$ctl"
wait_for 20 grep -q "CHAT_ENABLE sid=$carol_sid enable=0" "$work/client.out" || fail "carol not muted"
echo "say muted-words" >&3
echo "menu $carol_sid 111" >>"$ctl"
wait_for 20 grep -q "KICKED" "$work/client.out" || fail "carol was not kicked"
sleep 2
import -window root "$out/admin-after.png"
grep -q "muted-words" "$work/page-bob.pub" && fail "a muted member's chat reached bob"
carol_check | grep -q '"RES":0' || fail "carol's new room check was not refused"
for t in "$alice_token" "$carol_token"; do
    grep -aq "$t" "$work"/demba-*.log "$work/roomd.log" "$work/webd.log" && fail "a log holds a token"
done
grep -aq "Horn: " "$work/demba-alice.log" || fail "no horn line in alice's log"
echo "admin-e2e: carol muted and kicked; screenshots in $out"
