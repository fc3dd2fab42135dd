#!/usr/bin/env bash
# Voice through two room windows under Xvfb, with real sound: run inside
# tools/testenv/with-sound.sh with SOUND_SINKS="spk_alice spk_bob micsrc".
# alice clicks her mic
# button and takes mic 1; a tone sequence is played into the sink her
# microphone hears. Her mic meter moves; in bob's window the level bar of mic 1
# and the speaker meter move, his own mic meter stays still (he holds no mic),
# and what his window plays out is recorded and checked for the tones.
#   voice_e2e.sh BIN_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

source "$here/../../../../tools/testenv/room-services.sh"
e2e_setup "$1" "$2"
cd "$bin"  # the room client finds its pictures in the current directory
start_window() {  # name password gid
    PULSE_SINK=spk_$1 PULSE_SOURCE=micsrc.monitor \
        start_room_window "$bin" "$work" "$1" "$3" "$(launch_record "$1" "$2")"
}
start_window alice alice123 10001
sleep 1
start_window bob bob123 10002
rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"
wait_for 30 grep -q "^slot1 " "$work/page-bob.state"

# Three tones, 0.4 s each with 0.4 s of quiet after each, five times over (12 s).
python3 - "$work/tones.wav" <<'PY'
import array, math, sys, wave
rate, samples = 16000, array.array("h")
for _ in range(5):
    for f in (500, 900, 1400):
        for i in range(int(0.4 * rate)):
            v = int(12000 * math.sin(2 * math.pi * f * i / rate))
            samples.extend((v, v))
        samples.extend([0] * int(0.8 * rate))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(samples.tobytes())
PY
parec -d spk_bob.monitor --rate=16000 --channels=1 --format=s16le --raw >"$work/bob.raw" &
pids+=($!)

echo "mic" >>"$work/page-alice.ctl"
wait_for 10 grep -q "mic clicked" "$work/page-alice.events"
sleep 2  # the mic is granted and the windows show the holder
PULSE_SINK=micsrc paplay "$work/tones.wav" &
pids+=($!)
player=$!
sleep 6
import -window root "$out/voice-window.png"  # bob's window, while alice speaks
wait "$player" || true
sleep 1

state() { grep "^$2 " "$work/page-$1.state" | cut -d' ' -f3; }  # the highest value seen
echo "e2e: alice: mic meter up to $(state alice micmeter); bob: mic 1 bar up to $(state bob slot1)," \
    "speaker meter up to $(state bob speaker), own mic meter up to $(state bob micmeter)"
fail=0
test "$(state alice micmeter)" -gt 10 || { echo "e2e: alice's mic meter did not move" >&2; fail=1; }
test "$(state bob slot1)" -gt 10 || { echo "e2e: bob's level bar of mic 1 did not move" >&2; fail=1; }
test "$(state bob speaker)" -gt 10 || { echo "e2e: bob's speaker meter did not move" >&2; fail=1; }
test "$(state bob micmeter)" -eq 0 || { echo "e2e: bob's mic meter moved without a mic" >&2; fail=1; }

# What bob's window played: the three tones, each clearly above the rest.
python3 - "$work/bob.raw" <<'PY' || fail=1
import array, math, sys
s = array.array("h", open(sys.argv[1], "rb").read())
rate = 16000
def power(x, f):  # Goertzel power of frequency f over block x
    k = 2 * math.cos(2 * math.pi * f / rate)
    a = b = 0.0
    for v in x:
        a, b = v + k * a - b, a
    return a * a + b * b - k * a * b
found = {500: 0, 900: 0, 1400: 0}
block = 1600  # 100 ms
for i in range(0, len(s) - block, block):
    x = s[i:i + block]
    if max(abs(v) for v in x) < 500:
        continue
    p = {f: power(x, f) for f in found}
    best = max(p, key=p.get)
    others = sorted(p.values())[-2]
    if p[best] > 20 * max(others, 1.0):
        found[best] += 1
print("e2e: bob's playout, 100 ms blocks dominated by each tone:", found)
sys.exit(0 if all(n >= 8 for n in found.values()) else 1)
PY
cp "$work"/demba-*.log "$work"/page-*.state "$work/roomd.log" "$XDG_RUNTIME_DIR/pa.log" "$out/" \
    2>/dev/null || true
exit $fail
