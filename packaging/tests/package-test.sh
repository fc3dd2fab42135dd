#!/usr/bin/env bash
# package-test.sh BUILD_DIR VERSION PARLA_CLIENT
# Builds the two Debian packages with cpack, checks them with lintian (errors
# fail, warnings are shown) and by their contents, installs them on this
# machine with apt-get and runs what was installed: --version through the links
# in /usr/bin; the configuration the postinst made (a secret of its own, root's
# only); systemd-analyze verify of the units; the web back end and the room
# server started by their units' ExecStart lines as systemd would (no systemd
# runs here: credentials folder, state folder, an unprivileged user, the notify
# socket and the journal stream set up by the test) answering a login of the
# headless client; the lobby started under Xvfb by its desktop entry's Exec line
# as an ordinary user, with its settings and log in that user's folders. Last,
# the packages are purged and nothing of them may be left. Runs as root; one
# at a time on a machine (a lock), and never over an installed parla.
set -euo pipefail
build=$1 version=$2 client=$3
source "$(dirname "$0")/../../tools/testenv/room-services.sh"

work=$(mktemp -d)
pids=()
installed=0
purge() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=600 \
        parla parla-server >"$work/purge.log" 2>&1
}
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    if [ "$installed" -eq 1 ]; then
        if purge; then rm -f "$marker"; else cat "$work/purge.log" >&2; fi
    fi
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

# Seconds per step, printed at the end.
steps=""
step() { steps="$steps $1:$((SECONDS - step_start))s"; step_start=$SECONDS; }
step_start=$SECONDS

# 1. The packages.
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || fail "cpack failed"
client_deb=$work/pkg/parla_${version}_amd64.deb
server_deb=$work/pkg/parla-server_${version}_amd64.deb
[ -f "$client_deb" ] && [ -f "$server_deb" ] || fail "cpack made: $(ls "$work/pkg")"

step cpack
# 2. lintian, beside the steps below (it only reads the packages); its verdict is
# taken before the purge: errors fail, the rest is shown.
(
    rc=0
    lintian --tag-display-limit 0 "$client_deb" "$server_deb" >"$work/lintian.out" 2>&1 || rc=$?
    echo "$rc" >"$work/lintian.rc"
) &
lintian_pid=$!
lintian_verdict() {
    wait "$lintian_pid" || fail "lintian did not run"
    cat "$work/lintian.out"
    # lintian ends with 1 on errors, 2 when it could not check.
    [ "$(cat "$work/lintian.rc")" -eq 0 ] || fail "lintian ended with $(cat "$work/lintian.rc")"
    ! grep -q '^E: ' "$work/lintian.out" || fail "lintian reports errors"
}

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
    /usr/lib/systemd/system/parla-roomd.service /usr/lib/systemd/system/parla-webd.service \
    /usr/share/parla-server/parla-webd.conf /usr/share/parla-server/parla-roomd.conf
dpkg-deb -f "$server_deb" Depends | grep -q libsodium || fail "parla-server's Depends lack libsodium"
dpkg-deb -f "$client_deb" Depends | grep -q libqt6 || fail "parla's Depends lack Qt"
if dpkg-deb -f "$server_deb" Depends | grep -q libqt6; then
    fail "parla-server depends on Qt"
fi

step contents
# 4. Installed on this machine, the way a user does it.
[ "$(id -u)" -eq 0 ] || fail "installing the packages needs root"
exec 8>/run/lock/parla-package-test.lock
flock 8
# A run killed before its purge (a time-out) leaves its mark: purge what it installed.
marker=/var/tmp/parla-package-test.installed
if [ -e "$marker" ]; then
    # Killed inside apt-get, it leaves dpkg half-way: finish that first.
    DEBIAN_FRONTEND=noninteractive dpkg --configure -a >"$work/configure.log" 2>&1 ||
        fail "dpkg --configure -a after an earlier run failed: $(tail -5 "$work/configure.log")"
    purge || fail "the packages of an earlier run could not be purged: $(tail -5 "$work/purge.log")"
    rm -f "$marker"
fi
for p in parla parla-server; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
        fail "$p is installed on this machine already; the test installs and purges its own build"
    fi
done
installed=1
: >"$marker"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$client_deb" "$server_deb" >"$work/install.log" 2>&1 ||
    fail "apt-get install of both packages failed: $(tail -5 "$work/install.log")"
grep -qx "VERSION=$version" /usr/lib/parla/parla.ini || fail "parla.ini lacks VERSION=$version"
grep -qx "NoDisplay=true" /usr/share/applications/parla-room.desktop ||
    fail "the room client's desktop entry shows in the menu"
grep -qx "Categories=Network;Chat;InstantMessaging;" /usr/share/applications/parla.desktop ||
    fail "the lobby's desktop entry lacks its menu categories"
zcat /usr/share/man/man1/parla-roomd.1.gz | grep -qF -- 'verify\-url' ||
    fail "parla-roomd's man page lacks its options"
for p in hall demba parla-roomd parla-webd; do
    out=$(QT_QPA_PLATFORM=offscreen "/usr/bin/$p" --version) || fail "$p --version failed"
    [ "$out" = "$p $version" ] || fail "$p --version printed \"$out\""
done

step install
# 5. The configuration the postinst made: root's, mode 0600, one secret of its own
# (64 hex digits from /dev/urandom) shared by both, the logs to the journal.
for f in /etc/parla/parla-webd.conf /etc/parla/parla-roomd.conf; do
    [ "$(stat -c '%U:%G %a' "$f")" = "root:root 600" ] || fail "$f is $(stat -c '%U:%G %a' "$f")"
done
web_secret=$(sed -n 's/^verify-secret *= *//p' /etc/parla/parla-webd.conf)
room_secret=$(sed -n 's/^verify-secret *= *//p' /etc/parla/parla-roomd.conf)
[[ "$web_secret" =~ ^[0-9a-f]{64}$ ]] || fail "parla-webd.conf has no secret of its own"
[ "$web_secret" = "$room_secret" ] || fail "the two configuration files hold different secrets"
! grep -rqF "$web_secret" /usr/lib/parla-server /usr/share/parla-server ||
    fail "the secret is in the package's files"
! grep -q '^log-file' /etc/parla/parla-webd.conf /etc/parla/parla-roomd.conf ||
    fail "the shipped configuration logs to a file, not to the journal"

# 6. systemd accepts the installed units.
rc=0
systemd-analyze verify --man=no /usr/lib/systemd/system/parla-roomd.service \
    /usr/lib/systemd/system/parla-webd.service >"$work/verify.out" 2>&1 || rc=$?
cat "$work/verify.out"
# It ends with 0 on unknown keys and bad values too, but names them.
[ "$rc" -eq 0 ] && [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify rejects the units"

step verify
# 7. The installed servers, each started by its unit's ExecStart line as systemd
# would: the configuration as a credential (%d) readable by the service's user
# only, the state folder (%S) as working folder, an unprivileged user for
# DynamicUser, NOTIFY_SOCKET, and standard output as the journal stream
# (JOURNAL_STREAM). Free loopback ports are added on the command line (the
# shipped ones, 8080 and 9100, may be taken on this machine); the demo data too.
chmod 0755 "$work"
python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
with open(sys.argv[2], "a") as out:
    while True:
        out.write(s.recv(4096).decode() + "\n")
        out.flush()
' "$work/notify.sock" "$work/notify.out" &
pids+=($!)
wait_for 10 test -S "$work/notify.sock"
# run_unit UNIT EXTRA_ARGS...: the unit's ExecStart in the background; output to WORK/UNIT.out.
run_unit() {
    local unit=$1 exec_line wd cred state=$work/state
    shift
    exec_line=$(sed -n 's/^ExecStart=//p' "/usr/lib/systemd/system/$unit.service")
    wd=$(sed -n 's/^WorkingDirectory=//p' "/usr/lib/systemd/system/$unit.service")
    cred=$work/credentials/$unit
    mkdir -p "$cred" "$state/$unit"
    sed -n 's/^LoadCredential=\([^:]*\):\(.*\)$/\1 \2/p' "/usr/lib/systemd/system/$unit.service" |
        while read -r name from; do cp "$from" "$cred/$name"; done
    chown -R nobody:nogroup "$cred" "$state/$unit"
    chmod 0500 "$cred"
    chmod 0400 "$cred"/*
    exec_line=${exec_line//%d/$cred}
    exec_line=${exec_line//%S/$state}
    wd=${wd//%S/$state}
    : >"$work/$unit.out"
    # shellcheck disable=SC2086
    (cd "$wd" && exec env -i PATH=/usr/bin:/bin CREDENTIALS_DIRECTORY="$cred" \
        NOTIFY_SOCKET="$work/notify.sock" JOURNAL_STREAM="$(stat -c '%d:%i' "$work/$unit.out")" \
        setpriv --reuid=nobody --regid=nogroup --clear-groups $exec_line "$@") \
        >>"$work/$unit.out" 2>&1 &
    pids+=($!)
}
# notified LINE N: the servers have sent LINE N times (counted at each try).
notified() { test "$(grep -cx "$1" "$work/notify.out")" -eq "$2"; }
web_port=$(free_port)
run_unit parla-roomd --port 0 --port-file "$work/state/parla-roomd/port" \
    --verify-url "http://127.0.0.1:$web_port/internal/verify"
wait_for 20 test -s "$work/state/parla-roomd/port" || fail "the installed room server did not start"
room_port=$(cat "$work/state/parla-roomd/port")
run_unit parla-webd --port "$web_port" --seed --room-server-port "$room_port"
web="http://127.0.0.1:$web_port"
wait_for 20 curl -sf "$web/lobby/rooms" || fail "the installed web back end did not start"
wait_for 10 notified READY=1 2 ||
    fail "the servers did not both report READY=1 (got: $(tr '\n' ' ' <"$work/notify.out"))"
[ -s "$work/state/parla-webd/parla-webd.sqlite" ] || fail "the web back end keeps no database in its state folder"
curl -sf "$web/pages/lobby.html" >/dev/null || fail "the installed web back end serves no lobby page"
ticket=$(room_ticket carol carol123)
mkfifo "$work/client.in"
"$client" --port "$room_port" --gid 10003 --room 1001 --nick carol --level 100 --ticket "$ticket" \
    <"$work/client.in" >"$work/client.out" 2>&1 &
pids+=($!)
exec 3>"$work/client.in"
# The login went through the back end's verification with the generated secret.
wait_for 20 grep -q "LOGGED_IN" "$work/client.out" || fail "the installed room server let no one in"
# Journal lines: the priority first ("<6>" info).
wait_for 10 grep -q "^<6>.*GID 10003 joined room 1001" "$work/parla-roomd.out" ||
    fail "the room server's journal lines show no login with its priority: $(tail -3 "$work/parla-roomd.out")"
grep -q "^<6>" "$work/parla-webd.out" || fail "the web back end's journal lines have no priorities"
exec 3>&-
kill "${pids[1]}" "${pids[2]}"
wait_for 10 notified STOPPING=1 2 ||
    fail "the servers did not both report STOPPING=1 (got: $(tr '\n' ' ' <"$work/notify.out"))"

step servers
# 8. The installed lobby, started under Xvfb by its desktop entry's Exec line by an
# ordinary user: it cannot write /usr/lib/parla, so it reads LOBBY_URL from the
# user's parla.ini (here pointing at a logging page server) and writes hall.log
# under the user's state folder.
pages_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory /usr/lib/parla-server/pages \
    "$pages_port" >"$work/pages.log" 2>&1 &
pids+=($!)
user=$work/user
mkdir -p "$user/home" "$user/config/parla" "$user/state" "$user/run" "$user/tmp"
printf '[HALL]\nLOBBY_URL=http://127.0.0.1:%s/lobby.html\n' "$pages_port" >"$user/config/parla/parla.ini"
chown -R nobody:nogroup "$user"
chmod 0700 "$user/run"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/parla.desktop)
# The desktop groups the lobby's window under its entry by the window's class.
wm_class=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/parla.desktop)
[ -n "$wm_class" ] || fail "the lobby's desktop entry names no window class"
(cd "$user/home" && exec env -i PATH=/usr/bin:/bin HOME="$user/home" XDG_CONFIG_HOME="$user/config" \
    XDG_STATE_HOME="$user/state" XDG_RUNTIME_DIR="$user/run" TMPDIR="$user/tmp" QT_QPA_PLATFORM=xcb \
    QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    "$(dirname "$0")/../../tools/testenv/xvfb.sh" sh -c "$exec_line & xdotool search --sync --class \
        '^$wm_class\$' >'$user/tmp/window'; wait" >"$work/hall.out" 2>&1) &
pids+=($!)
wait_for 40 grep -q "GET /lobby.html" "$work/pages.log" ||
    fail "the installed lobby started from \"Exec=$exec_line\" loaded no lobby page"
wait_for 10 test -s "$user/tmp/window" || fail "no window of class $wm_class: it does not group under parla.desktop"
[ -f "$user/state/parla/hall.log" ] || fail "the lobby's log is not in the user's state folder"
[ ! -e "$user/home/hall.log" ] || fail "the lobby wrote its log into the current folder"
# The lobby and its page server stop before the files go.
kill "${pids[-1]}" "${pids[-2]}"
wait "${pids[-1]}" "${pids[-2]}" 2>/dev/null || :

step lobby
lintian_verdict
step lintian
# 9. Purged: nothing of the packages is left.
installed=0
purge || fail "apt-get purge failed: $(tail -5 "$work/purge.log")"
rm -f "$marker"
for f in /etc/parla /usr/lib/parla /usr/lib/parla-server /usr/share/parla-server /usr/bin/hall \
    /usr/bin/parla-webd /usr/lib/systemd/system/parla-webd.service; do
    [ ! -e "$f" ] || fail "$f is left after the purge"
done
step purge
echo "package test: parla and parla-server $version built, checked, installed, run and purged;$steps"
