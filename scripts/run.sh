#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the built-in defaults:
# the web back end (seeded demo data) and the room server on 127.0.0.1, a short
# headless visit of the demo room, and the lobby `hall`, from which you log in and
# enter a room (the room client `demba` opens). Without a display, PARLA_XVFB=1
# runs the windows on a virtual one (Xvfb).
# Stop with Ctrl+C. Set PARLA_RUN_SECONDS to stop by itself after that many seconds.
source "$(dirname "$0")/lib.sh"
install_packages
configure_build "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
BIN="$ROOT/build/bin"
RUN="$ROOT/run"
WEB_PORT=${PARLA_WEB_PORT:-8080}
ROOM_PORT=${PARLA_ROOM_PORT:-9100}
mkdir -p "$RUN"
chmod 700 "$RUN"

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

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    echo "Stopped. Logs are in $RUN."
}
trap cleanup EXIT
trap 'exit 0' INT TERM

"$BIN/parla-webd" --config "$RUN/parla-webd.ini" --seed &
pids+=($!)
"$BIN/parla-roomd" --config "$RUN/parla-roomd.conf" &
pids+=($!)

wait_port() {
    for _ in $(seq 100); do
        port_busy "$1" && return 0
        sleep 0.1
    done
    echo "Nothing answers on port $1; see the logs in $RUN."
    exit 1
}
wait_port "$WEB_PORT"
wait_port "$ROOM_PORT"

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

# The lobby, on the display (or a virtual one when asked).
lobby="no display"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${PARLA_XVFB:-0}" = 1 ]; then
    for n in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >"$RUN/xvfb.log" 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    sleep 1
fi
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    # Chromium inside Qt WebEngine refuses to run as root with its sandbox on.
    if [ "$(id -u)" -eq 0 ]; then
        export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---no-sandbox --disable-gpu}"
    fi
    (cd "$RUN" && exec "$BIN/hall" --lobby-url "$WEB/pages/lobby.html") >"$RUN/hall.out" 2>&1 &
    pids+=($!)
    lobby="open on display ${DISPLAY:-$WAYLAND_DISPLAY}: log in as alice/alice123 and click a room"
else
    lobby="not started: there is no display. Run  PARLA_XVFB=1 $0  to put it on a virtual
                one (then look with: DISPLAY=:N import -window root shot.png)"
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
    sleep "$PARLA_RUN_SECONDS"
else
    wait
fi
