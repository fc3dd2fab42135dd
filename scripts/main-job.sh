#!/usr/bin/env bash
# main-job.sh BIN_DIR: the main job on built programs (scripts/run.sh installs and
# builds first, then runs this): the web back end (seeded demo data) and the room
# server on 127.0.0.1, a short headless visit of the demo room, and the lobby
# `hall`, from which you log in and enter a room (the room client `demba` opens).
# Every run keeps its files in a folder of its own, run/<web port>, so runs on
# other ports do not meet. Without a display, PARLA_XVFB=1 runs the windows on a
# virtual one (Xvfb), with a private sound server when no sound device answers.
# Stop with Ctrl+C. Set PARLA_RUN_SECONDS to stop by itself after that many seconds.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=$(cd "$1" && pwd)
WEB_PORT=${PARLA_WEB_PORT:-8080}
ROOM_PORT=${PARLA_ROOM_PORT:-9100}
RUN="${PARLA_RUN_BASE:-$ROOT/run}/$WEB_PORT"
mkdir -p "$RUN"
chmod 700 "$RUN"

# One run per folder: the folder's lock is held as long as this script runs.
exec 9>"$RUN/run.lock"
if ! flock -n 9; then
    echo "Another run of the main job uses $RUN (web port $WEB_PORT). Stop it, or choose other ports:"
    echo "  PARLA_WEB_PORT=18080 PARLA_ROOM_PORT=19100 $0"
    exit 1
fi

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$WEB_PORT" "$ROOM_PORT"; do
    if port_busy "$p"; then
        echo "Port $p on 127.0.0.1 is already in use. Stop what runs there, or choose other ports:"
        echo "  PARLA_WEB_PORT=18080 PARLA_ROOM_PORT=19100 $0"
        exit 1
    fi
done

# The secret the room server uses to ask the web back end; new for every run,
# kept in files only the user can read (never on a command line).
umask 077
secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
cat >"$RUN/parla-webd.ini" <<INI
bind = 127.0.0.1
port = $WEB_PORT
database = $RUN/parla-webd.sqlite
log-file = $RUN/parla-webd.log
log-level = 1
verify-secret = $secret
room-server-ip = 127.0.0.1
room-server-port = $ROOM_PORT
INI
cat >"$RUN/parla-roomd.conf" <<CONF
listen = 127.0.0.1
port = $ROOM_PORT
verify-url = http://127.0.0.1:$WEB_PORT/internal/verify
verify-secret = $secret
log-file = $RUN/parla-roomd.log
log-level = 1
CONF
umask 022
rm -f "$RUN"/*.out "$RUN"/parla-webd.log "$RUN"/parla-roomd.log

# Each program runs in a process group of its own, so that stopping it also
# stops what it started (the lobby's room clients, the private sound server).
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "Stopped. Logs are in $RUN."
}
trap cleanup EXIT
trap 'exit 0' INT TERM

setsid "$BIN/parla-webd" --config "$RUN/parla-webd.ini" --seed >"$RUN/parla-webd.out" 2>&1 &
pids+=($!)
webd=$!
setsid "$BIN/parla-roomd" --config "$RUN/parla-roomd.conf" >"$RUN/parla-roomd.out" 2>&1 &
pids+=($!)
roomd=$!

# What a program said before it ended or stopped answering: its output and the
# end of its log.
report_start_failure() {  # name
    echo "$1 did not start. What it reported:"
    sed 's/^/   /' "$RUN/$1.out" 2>/dev/null | tail -20
    [ -s "$RUN/$1.log" ] && tail -20 "$RUN/$1.log" | sed 's/^/   /'
    echo "Files of this run: $RUN"
}
wait_port() {  # name pid port
    for _ in $(seq 100); do
        port_busy "$3" && return 0
        if ! kill -0 "$2" 2>/dev/null; then
            wait "$2" || true
            report_start_failure "$1"
            exit 1
        fi
        sleep 0.1
    done
    echo "Nothing answers on port $3 after 10 s."
    report_start_failure "$1"
    exit 1
}
wait_port parla-webd "$webd" "$WEB_PORT"
wait_port parla-roomd "$roomd" "$ROOM_PORT"

WEB="http://127.0.0.1:$WEB_PORT"
json_field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"; }

# A short visit as a demo user: log in at the lobby, run the room check, enter
# the room with the headless client, say hello, leave.
login=$(curl -s -X POST --data 'p={"NAME":"bob","PASSWORD":"bob123"}' "$WEB/lobby/login")
token=$(echo "$login" | json_field TOKEN)
gid=$(echo "$login" | json_field GID)
check=$(curl -s -X POST --data "p={\"GID\":$gid,\"TOKEN\":\"$token\",\"ROOMID\":1001}" "$WEB/service/check")
echo
ticket=$(echo "$check" | json_field TICKET)
echo "== room check for bob in room 1001: RES $(echo "$check" | json_field RES)"
echo "== bob enters room 1001 with the headless client:"
printf 'say hello from the main job\nquit\n' | (sleep 1; cat) |
    timeout 20 "$BIN/parla-client" --server 127.0.0.1 --port "$ROOM_PORT" --gid "$gid" \
        --room 1001 --nick bob --level 500 --ticket "$ticket" | sed 's/^/   /' | head -20 || true

# The lobby, on the display (or a virtual one when asked). One lobby per user:
# when one runs already, this run leaves it alone.
runtime=${XDG_RUNTIME_DIR:-/tmp/parla-$(id -u)}
lobby_lock="$runtime/PARLA_HALL_Event.lock"
lobby_running() { [ -e "$lobby_lock" ] && ! flock -n -x "$lobby_lock" true 2>/dev/null; }
sound=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${PARLA_XVFB:-0}" = 1 ]; then
    for n in $(seq 90 160); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    setsid Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp -noreset >"$RUN/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    sleep 1
    # A machine without a display rarely has sound: the room client then gets
    # a sound server of its own (null sinks) instead of the "no audio device" boxes.
    # The lobby keeps the user's runtime folder, where one lobby per user is marked.
    if [ ! -e /dev/snd/controlC0 ] && ! pactl info >/dev/null 2>&1; then
        mkdir -p -m 700 "$runtime"
        sound=("$ROOT/tools/testenv/with-sound.sh" sh -c
               'PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native" XDG_RUNTIME_DIR="$0" exec "$@"'
               "$runtime")
    fi
fi
if lobby_running; then
    lobby="not started: a lobby already runs for this user (one lobby per user). Close it,
                or enter a room of this run headless as shown below"
elif [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    # Chromium inside Qt WebEngine refuses to run as root with its sandbox on.
    if [ "$(id -u)" -eq 0 ]; then
        export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
    fi
    (cd "$RUN" && exec setsid "${sound[@]}" "$BIN/hall" --lobby-url "$WEB/pages/lobby.html") \
        >"$RUN/hall.out" 2>&1 &
    pids+=($!)
    lobby="open on display ${DISPLAY:-$WAYLAND_DISPLAY}: log in as alice/alice123 and click a room"
    [ ${#sound[@]} -gt 0 ] && lobby="$lobby
                (no sound device here: the lobby and rooms use a private sound server)"
else
    lobby="not started: there is no display. Run  PARLA_XVFB=1 $ROOT/scripts/run.sh  to put it
                on a virtual one (then look with: DISPLAY=:N import -window root shot.png)"
fi

cat <<TXT

Parla is running on 127.0.0.1:
  web back end  $WEB   (lobby page $WEB/pages/lobby.html)
  room server   127.0.0.1:$ROOM_PORT
  demo users    alice/alice123 (level 900), bob/bob123 (500), carol/carol123 (100), dave/dave123
  demo rooms    1001 "Lobby Room", 1002 "Live Room"
  lobby         $lobby
Enter a room headless (with the TICKET of a room check, as above; see tools/README.md):
  $BIN/parla-client --port $ROOM_PORT --gid 10001 --room 1001 --nick alice --ticket TICKET
Logs: $RUN. Stop with Ctrl+C.
TXT
if [ -n "${PARLA_RUN_SECONDS:-}" ]; then
    sleep "$PARLA_RUN_SECONDS" &
    wait $! || true
else
    while true; do sleep 3600 & wait $! || true; done
fi
