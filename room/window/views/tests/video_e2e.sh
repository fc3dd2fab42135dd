#!/usr/bin/env bash
# End-to-end video under Xvfb with two room windows: bob holds mic 1 and sends
# the picture of the media library's test camera (it stands for a camera, which
# this machine does not have: PARLA_TEST_CAMERA=pattern); alice's window shows
# it in mic 1's window. The screenshot of that picture area is compared by PSNR
# with the test camera's source frame of the counter it shows (remade by
# video_pattern_reference). In bob's window the preview shows his own frames
# (compared the same way) and the device dialog of "Video set" lists the test
# camera. Screenshots in OUT: video-window.png (alice), video-preview.png and
# video-devices.png (bob).
#   video_e2e.sh BIN_DIR OUT_DIR
set -euo pipefail
fail() {
    echo "video-e2e: $*" >&2
    for f in "$work"/page-alice.state "$work"/page-bob.state "$work"/page-bob.events "$work"/roomd.log; do
        [ -f "$f" ] && { echo "--- $f" >&2; tail -12 "$f" >&2; }
    done
    exit 1
}
# The room client's capture size (PARAM_VIDEO_WIDTH 320, 4:3).
cap_w=320
cap_h=240

source "$(dirname "$0")/../../../../tools/testenv/room-services.sh"
e2e_setup "$1" "$2"
cd "$bin"
start_room_window "$bin" "$work" alice 10001 "$(launch_record alice alice123)"
export PARLA_TEST_CAMERA=pattern
start_room_window "$bin" "$work" bob 10002 "$(launch_record bob bob123)"
unset PARLA_TEST_CAMERA
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"

# state_field FILE KEY: the numbers after KEY on its line in FILE.
state_field() { grep "^$2 " "$1" | tail -1 | cut -d' ' -f2-; }

# compare_with_source SHOT X Y W H NAME: the area of SHOT against the source frame
# of the counter it shows; prints the counter and the PSNR, fails under MIN dB.
compare_with_source() {
    local shot=$1 x=$2 y=$3 w=$4 h=$5 name=$6 min=$7 counter psnr
    convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage "$work/$name.png"
    convert "$work/$name.png" -resize "${cap_w}x${cap_h}!" "$work/$name-capture.ppm"
    counter=$("$bin/video_pattern_reference" "$work/$name-capture.ppm" "$cap_w" "$cap_h" \
        "$work/$name-source.ppm") || fail "$name: the test camera's counter cannot be read"
    convert "$work/$name-source.ppm" -resize "${w}x${h}!" "$work/$name-source.png"
    psnr=$(compare -metric PSNR "$work/$name.png" "$work/$name-source.png" /dev/null 2>&1 || true)
    echo "video-e2e: $name ${w}x${h} at $x,$y shows frame ${counter#counter }: PSNR $psnr dB against the source frame"
    awk -v p="$psnr" -v m="$min" 'BEGIN { exit !(p + 0 > m) }' ||
        fail "$name does not show the test camera's frame (PSNR $psnr, goal > $min)"
}

wait_for 20 grep -q "^ownmic 1" "$work/page-bob.state" || fail "bob's window may not queue"
echo mic >>"$work/page-bob.ctl"
wait_for 20 grep -q "^ownmic 3" "$work/page-bob.state" || fail "bob did not get a mic"
wait_for 30 grep -q "^frames1 1" "$work/page-alice.state" ||
    fail "no video reached alice's window for mic 1"
sleep 1  # a few more pictures: the window shows a settled one
echo raise >>"$work/page-alice.ctl"
sleep 0.5
read -r x y w h < <(state_field "$work/page-alice.state" picture1)
import -window root "$out/video-window.png"
compare_with_source "$out/video-window.png" "$x" "$y" "$w" "$h" "alice-mic1" 25

# Bob's own frames in his preview.
echo raise >>"$work/page-bob.ctl"
echo preview >>"$work/page-bob.ctl"
wait_for 20 grep -q "^preview 1 1 " "$work/page-bob.state" || fail "bob's preview shows no frame"
sleep 0.5
read -r _ _ x y w h < <(state_field "$work/page-bob.state" preview)
import -window root "$out/video-preview.png"
compare_with_source "$out/video-preview.png" "$x" "$y" "$w" "$h" "bob-preview" 30

# The device dialog lists the test camera.
echo video-set >>"$work/page-bob.ctl"
wait_for 20 grep -q "video devices" "$work/page-bob.events" || fail "no device dialog"
devices=$(grep "video devices" "$work/page-bob.events" | tail -1 | cut -d' ' -f4-)
echo "video-e2e: bob's device dialog: $devices"
case "$devices" in
*"Parla test pattern"*) ;;
*) fail "the device dialog does not list the test camera" ;;
esac
import -window root "$out/video-devices.png"
echo video-set-close >>"$work/page-bob.ctl"
wait_for 10 grep -q "video set closed" "$work/page-bob.events" || fail "the device dialog did not close"
echo quit >>"$work/page-alice.ctl"
echo quit >>"$work/page-bob.ctl"
