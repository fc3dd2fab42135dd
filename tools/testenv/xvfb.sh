#!/usr/bin/env bash
# xvfb.sh [--screen WxHxD] COMMAND... - runs COMMAND on a virtual X display of its own.
# Xvfb picks a free display number itself (-displayfd), so runs started side by side
# never race for the same number, as they do with xvfb-run -a.
set -euo pipefail
screen=1280x800x24
if [ "${1:-}" = "--screen" ]; then
    screen=$2
    shift 2
fi
dir=$(mktemp -d)
xpid=
cleanup() {
    if [ -n "$xpid" ]; then
        kill "$xpid" 2>/dev/null || :
        wait "$xpid" 2>/dev/null || :
    fi
    rm -rf "$dir"
}
trap cleanup EXIT
# One server at a time looks for its display number: two that search at once have been seen
# to leave a client unable to reach the display it was given.
exec 9>"${TMPDIR:-/tmp}/parla-xvfb-$(id -u).lock"
flock 9
# -noreset: a server that resets when its last client leaves drops any client still
# connecting at that moment (a test's xdotool leaving just as the program arrives).
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 9>&- 2>"$dir/xvfb.log" &
xpid=$!
for _ in $(seq 200); do
    [ -s "$dir/display" ] && break
    if ! kill -0 "$xpid" 2>/dev/null; then
        echo "xvfb.sh: Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        exit 1
    fi
    sleep 0.05
done
if [ ! -s "$dir/display" ]; then
    echo "xvfb.sh: Xvfb gave no display number within 10 s" >&2
    exit 1
fi
flock -u 9
exec 9>&-
export DISPLAY=":$(head -1 "$dir/display")"
status=0
"$@" || status=$?
exit $status
