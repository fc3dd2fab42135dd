#!/usr/bin/env bash
# End-to-end video under Xvfb: the headless client carol holds mic 1 and sends
# (no camera here: the session's still picture); alice's room window shows it
# in mic 1's window. A screenshot of that window's picture area is compared by
# PSNR with the picture a headless receiver (dave) decoded from the same stream.
#   video_e2e.sh BIN_DIR OUT_DIR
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
cd "$bin"
start_room_window "$bin" "$work" alice 10001 "$(launch_record alice alice123)"
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

ticket() {  # NAME PASSWORD GID
    local token
    token=$(curl -sf -X POST "$web/lobby/login" --data-binary "p={\"NAME\":\"$1\",\"PASSWORD\":\"$2\"}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["TOKEN"])')
    curl -sf -X POST "$web/service/check" \
        --data-binary "p={\"GID\":$3,\"TOKEN\":\"$token\",\"ROOMID\":1001}" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["TICKET"])'
}
mkfifo "$work/carol.in" "$work/dave.in"
"$bin/parla-client" --port "$room_port" --gid 10004 --room 1001 --nick dave --level 100 \
    --nick-gid 10004 --ticket "$(ticket dave dave123 10004)" --video 1 --capture 0 \
    --save-video "$work/dave" <"$work/dave.in" >"$work/dave.out" 2>&1 &
pids+=($!)
exec 4>"$work/dave.in"
wait_for 20 grep -q "LOGGED_IN" "$work/dave.out"
"$bin/parla-client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 \
    --nick-gid 10003 --ticket "$(ticket carol carol123 10003)" --video 1 --codec 2 \
    <"$work/carol.in" >"$work/carol.out" 2>&1 &
pids+=($!)
exec 3>"$work/carol.in"
wait_for 20 grep -q "LOGGED_IN" "$work/carol.out"
echo queue >&3
wait_for 20 grep -q "TOKEN_STATUS .*token=1 status=1" "$work/carol.out"
wait_for 30 grep -q "^frames1 1" "$work/page-alice.state" || {
    echo "video-e2e: no video reached alice's window for mic 1" >&2
    tail -5 "$work/page-alice.state" >&2 || true
    exit 1
}
wait_for 20 sh -c "ls '$work/dave' | grep -q '\.ppm$'"
sleep 1  # a few more pictures: the window shows a settled one
read -r _ x y w h < <(grep "^picture1 " "$work/page-alice.state" | tail -1)
import -window root "$out/video-window.png"
convert "$out/video-window.png" -crop "${w}x${h}+${x}+${y}" +repage "$out/mic1.png"
ref=$(ls "$work/dave"/*.ppm | tail -1)
convert "$ref" -resize "${w}x${h}!" "$out/reference.png"
psnr=$(compare -metric PSNR "$out/mic1.png" "$out/reference.png" /dev/null 2>&1 || true)
echo "video-e2e: mic 1's window ${w}x${h} at ${x},${y}: PSNR $psnr dB against the decoded picture"
awk -v p="$psnr" 'BEGIN { exit !(p + 0 > 25) }' || {
    echo "video-e2e: the window does not show the sender's picture (PSNR $psnr)" >&2
    exit 1
}
echo quit >&3
echo quit >&4
exec 3>&- 4>&-
