#!/usr/bin/env bash
# package-test.sh BUILD_DIR VERSION PARLA_CLIENT
# Builds the two Debian packages with cpack, checks them with lintian (errors
# fail, warnings are shown) and by their contents, unpacks them into a root of
# their own and runs the programs from there: --version through the links in
# usr/bin, and the web back end and the room server, started from that root on
# free loopback ports, answering a login of the headless client; and checks
# the systemd units with systemd-analyze and the servers' readiness notices; and
# starts the unpacked lobby under Xvfb from its desktop entry.
set -euo pipefail
build=$1 version=$2 client=$3
source "$(dirname "$0")/../../tools/testenv/room-services.sh"

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "package test: $*" >&2
    for f in "$work"/*.log "$work"/*.out; do
        [ -f "$f" ] && { echo "== $f"; tail -20 "$f"; }
    done
    exit 1
}

# 1. The packages.
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || fail "cpack failed"
client_deb=$work/pkg/parla_${version}_amd64.deb
server_deb=$work/pkg/parla-server_${version}_amd64.deb
[ -f "$client_deb" ] && [ -f "$server_deb" ] || fail "cpack made: $(ls "$work/pkg")"

# 2. lintian: errors fail, the rest is shown.
rc=0
lintian --tag-display-limit 0 "$client_deb" "$server_deb" >"$work/lintian.out" 2>&1 || rc=$?
cat "$work/lintian.out"
# lintian ends with 1 on errors, 2 when it could not check.
[ "$rc" -eq 0 ] || fail "lintian ended with $rc"
! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"

# 3. Contents.
check_contents() {
    local deb=$1
    shift
    dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
    for f in "$@"; do
        grep -qx "$f" "$work/contents" || fail "$(basename "$deb") lacks $f"
    done
    if grep -E '_tests$|_e2e|bench|fuzz|parla-client|hall_test' "$work/contents"; then
        fail "$(basename "$deb") holds test programs"
    fi
}
check_contents "$client_deb" /usr/bin/hall /usr/bin/demba /usr/lib/parla/hall /usr/lib/parla/demba \
    /usr/lib/parla/libparla_platform.so /usr/lib/parla/libParla_ViewLib.so /usr/lib/parla/libOsmo.so \
    /usr/lib/parla/libNetlaneLib.so /usr/lib/parla/libsonivel.so /usr/lib/parla/parla.ini \
    /usr/lib/parla/face/0.bmp /usr/lib/parla/title/r_z.gif /usr/lib/parla/emotions/1.gif \
    /usr/lib/parla/glyphpack/G1.gif /usr/lib/parla/res/has_video.bmp \
    /usr/share/doc/parla/copyright /usr/share/applications/parla.desktop \
    /usr/share/applications/parla-room.desktop /usr/share/icons/hicolor/48x48/apps/parla.png \
    /usr/share/icons/hicolor/256x256/apps/parla.png /usr/share/man/man1/hall.1.gz \
    /usr/share/man/man1/demba.1.gz
check_contents "$server_deb" /usr/bin/parla-roomd /usr/bin/parla-webd \
    /usr/lib/parla-server/parla-roomd /usr/lib/parla-server/parla-webd \
    /usr/lib/parla-server/libparla_platform.so /usr/lib/parla-server/pages/lobby.html \
    /usr/lib/parla-server/pages/purify.js /usr/share/doc/parla-server/copyright \
    /usr/share/man/man1/parla-roomd.1.gz /usr/share/man/man1/parla-webd.1.gz \
    /usr/lib/systemd/system/parla-roomd.service /usr/lib/systemd/system/parla-webd.service
dpkg-deb -f "$server_deb" Depends | grep -q libsodium || fail "parla-server's Depends lack libsodium"
dpkg-deb -f "$client_deb" Depends | grep -q libqt6 || fail "parla's Depends lack Qt"
if dpkg-deb -f "$server_deb" Depends | grep -q libqt6; then
    fail "parla-server depends on Qt"
fi

# 4. Unpacked into a root of their own; the programs run through the links in usr/bin.
root=$work/root
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"
grep -qx "VERSION=$version" "$root/usr/lib/parla/parla.ini" || fail "parla.ini lacks VERSION=$version"
grep -qx "NoDisplay=true" "$root/usr/share/applications/parla-room.desktop" ||
    fail "the room client's desktop entry shows in the menu"
grep -qx "Categories=Network;Chat;InstantMessaging;" "$root/usr/share/applications/parla.desktop" ||
    fail "the lobby's desktop entry lacks its menu categories"
zcat "$root/usr/share/man/man1/parla-roomd.1.gz" | grep -qF -- 'verify\-url' ||
    fail "parla-roomd's man page lacks its options"
for p in hall demba parla-roomd parla-webd; do
    out=$(QT_QPA_PLATFORM=offscreen "$root/usr/bin/$p" --version) || fail "$p --version failed"
    [ "$out" = "$p $version" ] || fail "$p --version printed \"$out\""
done

# 5. systemd accepts the units (with the host's own units for the targets they name).
mkdir -p "$work/units/usr/lib/systemd/system"
cp -a /usr/lib/systemd/system/. "$work/units/usr/lib/systemd/system/"
cp -a "$root/." "$work/units/"
rc=0
systemd-analyze verify --man=no --root="$work/units" /usr/lib/systemd/system/parla-roomd.service \
    /usr/lib/systemd/system/parla-webd.service >"$work/verify.out" 2>&1 || rc=$?
cat "$work/verify.out"
# It ends with 0 on unknown keys and bad values too, but names them.
[ "$rc" -eq 0 ] && [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify rejects the units"

# 6. The unpacked servers serve the pages from their own folder and let a member
# in; they tell the service manager (here a socket of the test) when they are ready.
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
        out.flush()
' "$work/notify.sock" "$work/notify.out" &
pids+=($!)
wait_for 10 test -S "$work/notify.sock"
NOTIFY_SOCKET=$work/notify.sock start_room_services "$root/usr/bin" "$work"
wait_for 10 test "$(grep -cx READY=1 "$work/notify.out")" -eq 2 ||
    fail "the servers did not both report READY=1 (got: $(tr '\n' ' ' <"$work/notify.out"))"
curl -sf "$web/pages/lobby.html" >/dev/null || fail "the unpacked web back end serves no lobby page"
login=$(curl -sf -X POST "$web/lobby/login" --data-binary 'p={"NAME":"carol","PASSWORD":"carol123"}')
token=$(echo "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["TOKEN"])')
ticket=$(curl -sf -X POST "$web/service/check" \
    --data-binary "p={\"GID\":10003,\"TOKEN\":\"$token\",\"ROOMID\":1001}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["TICKET"])')
mkfifo "$work/client.in"
"$client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 --ticket "$ticket" \
    <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 3>"$work/client.in"
wait_for 20 grep -q "LOGGED_IN" "$work/client.out" || fail "the unpacked room server let no one in"
grep -q "GID 10003 joined room 1001" "$work/roomd.log" || fail "roomd.log shows no login"
exec 3>&-
kill "${pids[1]}" "${pids[2]}"
wait_for 10 test "$(grep -cx STOPPING=1 "$work/notify.out")" -eq 2 ||
    fail "the servers did not both report STOPPING=1 (got: $(tr '\n' ' ' <"$work/notify.out"))"
# 7. The unpacked lobby, started under Xvfb by its desktop entry's Exec line, finds its
# libraries and settings and loads its lobby page (from a logging page server here).
pages_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$root/usr/lib/parla-server/pages" \
    "$pages_port" >"$work/pages.log" 2>&1 &
pids+=($!)
printf 'LOBBY_URL=http://127.0.0.1:%s/lobby.html\n' "$pages_port" >>"$root/usr/lib/parla/parla.ini"
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/parla.desktop")
mkdir -m 0700 "$work/run"
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
fi
(cd "$work" && XDG_RUNTIME_DIR=$work/run PATH=$root/usr/bin:$PATH QT_QPA_PLATFORM=xcb \
    exec "$(dirname "$0")/../../tools/testenv/xvfb.sh" sh -c "exec $exec_line" \
    >"$work/hall.out" 2>&1) &
pids+=($!)
wait_for 40 grep -q "GET /lobby.html" "$work/pages.log" ||
    fail "the unpacked lobby started from \"Exec=$exec_line\" loaded no lobby page"
echo "package test: parla and parla-server $version built, checked and run"
