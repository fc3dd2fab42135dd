#!/usr/bin/env bash
# Start-up figures of the room client under Xvfb against local services: time
# from process start to the room server's login of the user, to the first
# member row on screen, and the resident memory once logged in.
#   startup.sh [RUNS]      (BUILD_DIR: the build folder, default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-$root/build}
bin="$build/bin"
runs=${1:-3}
if [ -z "${DISPLAY:-}" ]; then
    exec "$root/tools/testenv/xvfb.sh" "$0" "$@"
fi
if [ ! -x "$bin/demba" ] || [ ! -x "$bin/parla-webd" ]; then
    echo "startup.sh: build demba, parla-webd and parla-roomd first ($bin)" >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
fi
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work" "/dev/shm/quellon_ParlaMappingObject.$(id -u)"
}
trap cleanup EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
source "$root/tools/testenv/room-services.sh"
start_room_services "$bin" "$work"

# The member page's first row (right edge of the 1280 x 800 window) turns from white to a picture.
row_drawn() {
    import -window root "$work/shot.png" 2>/dev/null &&
        awk -v m="$(convert "$work/shot.png" -crop 183x34+1075+72 +repage -colorspace Gray \
            -format '%[fx:mean]' info:)" 'BEGIN { exit !(m < 0.95) }'
}

printf "%-4s %12s %14s %10s\n" run "login (ms)" "first row (ms)" "RSS (MiB)"
for run in $(seq "$runs"); do
    put_launch_block "$(launch_record alice alice123)"
    joined=$(grep -c "GID 10001 joined room 1001" "$work/roomd.log" || true)
    start=$(now_ms)
    (cd "$bin" && exec "$bin/demba") >"$work/demba.out" 2>&1 &
    pid=$!
    login=""
    row=""
    for _ in $(seq 600); do
        if [ -z "$login" ] && [ "$(grep -c "GID 10001 joined room 1001" "$work/roomd.log" || true)" -gt "$joined" ]; then
            login=$(($(now_ms) - start))
        fi
        if [ -n "$login" ] && [ -z "$row" ] && row_drawn; then
            row=$(($(now_ms) - start))
            break
        fi
        sleep 0.02
    done
    sleep 1
    rss=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status" 2>/dev/null || echo "?")
    printf "%-4s %12s %14s %10s\n" "$run" "${login:-?}" "${row:-?}" "$rss"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "/dev/shm/quellon_ParlaMappingObject.$(id -u)"
done
echo "(first row is read from screenshots, so it is late by up to one screenshot, about 0.1 s)"
