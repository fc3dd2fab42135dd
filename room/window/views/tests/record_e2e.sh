#!/usr/bin/env bash
# End-to-end recording under Xvfb: the headless client (carol) sends video on
# mic 1; alice's room window records the room with its record button for a few
# seconds and takes a snapshot of mic 1's window. The recording must play in
# ffprobe with the expected duration, the snapshot be a JPEG of the picture.
#   record_e2e.sh BIN_DIR OUT_DIR
set -euo pipefail

source "$(dirname "$0")/../../../../tools/testenv/room-services.sh"
e2e_setup "$1" "$2"
export XDG_VIDEOS_DIR="$work/videos" XDG_PICTURES_DIR="$work/pictures"
cd "$bin"
start_room_window "$bin" "$work" alice 10001 "$(launch_record alice alice123)"
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

carol_ticket=$(room_ticket carol carol123)
mkfifo "$work/client.in"
"$bin/parla-client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 \
    --nick-gid 10003 --ticket "$carol_ticket" --video pattern <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 3>"$work/client.in"
wait_for 20 grep -q "LOGGED_IN" "$work/client.out"
echo queue >&3
wait_for 20 grep -q "TOKEN_STATUS .*token=1 status=1" "$work/client.out"
# Pictures reach alice's window before the recording starts.
wait_for 30 grep -q "^frames1 [1-9]" "$work/page-alice.state" || {
    echo "record-e2e: no video reached alice's window for mic 1" >&2
    tail -5 "$work/page-alice.state" >&2 || true
    exit 1
}

seconds=4
echo record >>"$work/page-alice.ctl"
wait_for 10 grep -q "^[0-9]* recording " "$work/page-alice.events"
file=$(grep "^[0-9]* recording " "$work/page-alice.events" | head -1 | cut -d' ' -f3-)
started=$(grep "^[0-9]* recording " "$work/page-alice.events" | head -1 | cut -d' ' -f1)
sleep "$seconds"
import -window root "$out/record-window.png"
echo record >>"$work/page-alice.ctl"
wait_for 10 grep -q "record stopped" "$work/page-alice.events"
stopped=$(grep "record stopped" "$work/page-alice.events" | head -1 | cut -d' ' -f1)
echo "snapshot 1" >>"$work/page-alice.ctl"
wait_for 10 grep -q "^[0-9]* snapshot " "$work/page-alice.events"
shot=$(grep "^[0-9]* snapshot " "$work/page-alice.events" | head -1 | cut -d' ' -f3-)

case "$file" in "$XDG_VIDEOS_DIR"/*-*.wmv) ;; *)
    echo "record-e2e: recording not in the video folder: $file" >&2; exit 1 ;;
esac
probe=$(ffprobe -v error -count_packets -show_entries stream=codec_type,codec_tag_string,width,height,nb_read_packets:format=duration -of json "$file")
echo "record-e2e: $file: $probe"
python3 - "$probe" "$started" "$stopped" <<'PY'
import json, sys
p = json.loads(sys.argv[1])
wall = (int(sys.argv[3]) - int(sys.argv[2])) / 1000.0
video = [s for s in p["streams"] if s["codec_type"] == "video"]
audio = [s for s in p["streams"] if s["codec_type"] == "audio"]
assert len(video) == 1 and len(audio) == 1, p
assert video[0]["width"] == 352 and video[0]["height"] == 288, video
packets = int(video[0]["nb_read_packets"])
duration = float(p["format"]["duration"])
print("record-e2e: %d video samples, duration %.2f s, recorded for %.2f s" % (packets, duration, wall))
assert packets >= wall * 5, "too few samples"
assert abs(duration - wall) < 1.0, "duration %.2f s for %.2f s of recording" % (duration, wall)
PY
ffmpeg -nostdin -v error -i "$file" -f null - || { echo "record-e2e: the recording does not decode" >&2; exit 1; }

case "$shot" in "$XDG_PICTURES_DIR"/*-mic1-*.jpg) ;; *)
    echo "record-e2e: no snapshot in the picture folder: '$shot'" >&2; exit 1 ;;
esac
# The headless client's pattern is 320 x 240 (its default width): the window's
# picture at its own size, not a blank one.
read -r w h spread < <(identify -format '%w %h %[fx:standard_deviation]\n' "$shot")
echo "record-e2e: snapshot $shot, $w x $h, spread $spread"
test "$w $h" = "320 240"
awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || { echo "record-e2e: the snapshot is blank" >&2; exit 1; }
cp "$shot" "$out/snapshot.jpg"
cp "$file" "$out/recording.wmv"
echo "quit" >&3
exec 3>&-
