#!/usr/bin/env bash
# A local cluster for tests and trials: a PostgreSQL server in a temporary
# folder (run as an unprivileged user, tools/testenv/pg-cluster.sh), several
# parla-webd on it, HAProxy in front of them, and several parla-roomd that
# register with the back ends through HAProxy. Everything stops on exit.
#
#   cluster.sh [--bin DIR] [--web N] [--rooms N] [--seed-rooms N] [--seed-members N]
#              [--sqlite] [--keep] [--webd-log-level N] [--pin NAME:CPUS]...
#              [--roomd-option OPT]...
#              [-- COMMAND ARGS...]
#
# With a COMMAND it runs that with the cluster's figures in its environment and
# stops the cluster when it ends (its exit status is the script's); without, it
# prints them and waits for Ctrl+C. The environment (also in $CLUSTER_DIR/cluster.env):
#   CLUSTER_DIR, CLUSTER_BIN, CLUSTER_URL (HAProxy), HAPROXY_PID, WEBD_PORTS, WEBD_PIDS,
#   ROOMD_PORTS, ROOMD_PIDS, DATABASE (the connection URI, no password), PGPASSFILE.
# --sqlite: one back end on an SQLite file instead of PostgreSQL (--web must be 1).
# --webd-log-level N: the back ends' log level (1, info: a line per request; 2 warnings).
# --pin NAME:CPUS runs a part on those processors only (taskset -c), so that parts stand in
# for separate machines in benchmarks; NAME is pg, haproxy, webdN or roomdN (N from 1).
# HAProxy runs one thread per processor it may use.
# --roomd-option OPT adds "OPT" as a line to every room server's configuration.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN=${BUILD_DIR:-$ROOT/build}/bin
WEB=2
ROOMS=3
SEED_ROOMS=30
SEED_MEMBERS=300
SQLITE=""
KEEP=""
WEBD_LOG_LEVEL=1
declare -A PIN=()
ROOMD_OPTIONS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --bin) BIN=$2; shift 2 ;;
        --web) WEB=$2; shift 2 ;;
        --rooms) ROOMS=$2; shift 2 ;;
        --seed-rooms) SEED_ROOMS=$2; shift 2 ;;
        --seed-members) SEED_MEMBERS=$2; shift 2 ;;
        --sqlite) SQLITE=1; shift ;;
        --keep) KEEP=1; shift ;;
        --webd-log-level) WEBD_LOG_LEVEL=$2; shift 2 ;;
        --pin) PIN[${2%%:*}]=${2#*:}; shift 2 ;;
        --roomd-option) ROOMD_OPTIONS+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) echo "cluster.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
if [ -n "$SQLITE" ] && [ "$WEB" != 1 ]; then
    echo "cluster.sh: an SQLite file serves one back end only (--web 1)" >&2
    exit 2
fi
for p in parla-webd parla-roomd; do
    [ -x "$BIN/$p" ] || { echo "cluster.sh: $BIN/$p not built" >&2; exit 1; }
done
command -v haproxy >/dev/null || { echo "cluster.sh: haproxy is not installed" >&2; exit 1; }
for name in "${!PIN[@]}"; do
    case "$name" in
        pg | haproxy | webd[0-9]* | roomd[0-9]*) ;;
        *) echo "cluster.sh: --pin: unknown part $name" >&2; exit 2 ;;
    esac
done
# pin NAME: sets ON to the command prefix that runs a program on NAME's processors (taskset
# execs the program, so $! stays its pid), or to nothing.
pin() {
    ON=()
    if [ -n "${PIN[$1]:-}" ]; then
        ON=(taskset -c "${PIN[$1]}")
    fi
}

DIR=$(mktemp -d /tmp/parla-cluster.XXXXXX)
chmod 0711 "$DIR"
PIDS=()
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[$i]}" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [ -d "$DIR/pg" ] && "$ROOT/tools/testenv/pg-cluster.sh" stop "$DIR/pg" || true
    if [ -n "$KEEP" ]; then
        echo "cluster.sh: files kept in $DIR" >&2
    else
        rm -rf "$DIR"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Waits for a file to appear (a port file), at most 20 s; fails with the log when the
# process ended first.
wait_file() {
    local file=$1 pid=$2 log=$3
    for _ in $(seq 200); do
        [ -s "$file" ] && return 0
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "cluster.sh: process $pid ended; its log:" >&2
            cat "$log" >&2 || true
            return 1
        fi
        sleep 0.1
    done
    echo "cluster.sh: $file did not appear" >&2
    return 1
}

SECRET=$(head -c 24 /dev/urandom | base64 | tr '+/' '-_')
HAPROXY_PORT=$(free_port)
CLUSTER_URL="http://127.0.0.1:$HAPROXY_PORT"

if [ -n "$SQLITE" ]; then
    DATABASE="$DIR/webd.sqlite"
    export PGPASSFILE=""
else
    pin pg
    DATABASE=$("${ON[@]}" "$ROOT/tools/testenv/pg-cluster.sh" start "$DIR/pg")
    export PGPASSFILE="$DIR/pg/pgpass"
fi

# The back ends: the first seeds the demo data, the others join the same database.
WEBD_PORTS=()
WEBD_PIDS=()
for n in $(seq "$WEB"); do
    d="$DIR/webd$n"
    mkdir -p "$d"
    (umask 077 && cat >"$d/webd.ini" <<EOF
bind = 127.0.0.1
port = 0
port-file = $d/port
database = $DATABASE
log-file = $d/webd.log
log-level = $WEBD_LOG_LEVEL
threads = 256
verify-secret = $SECRET
trusted-proxies = 127.0.0.1
connections-per-address = 512
logins-per-minute-per-address = 100000
logins-per-minute-per-account = 100000
password-hash-slots = 4
server-timeout-ms = 3000
# Stopped by SIGTERM: HAProxy takes it out (two failed checks 500 ms apart) first.
drain-ms = 2000
seed-rooms = $SEED_ROOMS
seed-members = $SEED_MEMBERS
public-url = $CLUSTER_URL
EOF
    )
    args=(--config "$d/webd.ini")
    [ "$n" = 1 ] && args+=(--seed)
    pin "webd$n"
    "${ON[@]}" "$BIN/parla-webd" "${args[@]}" >"$d/stdout.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    wait_file "$d/port" "$pid" "$d/webd.log"
    WEBD_PORTS+=("$(cat "$d/port")")
    WEBD_PIDS+=("$pid")
done

# HAProxy in front of them.
servers=""
for n in $(seq "$WEB"); do
    servers+="    server webd$n 127.0.0.1:${WEBD_PORTS[$((n - 1))]} check"$'\n'
done
python3 - "$HERE/haproxy.cfg.in" "$DIR/haproxy.cfg" "127.0.0.1:$HAPROXY_PORT" "$servers" <<'EOF'
import sys
src, dst, frontend, servers = sys.argv[1:5]
text = open(src).read().replace("@FRONTEND@", frontend).replace("@SERVERS@", servers.rstrip("\n"))
open(dst, "w").write(text)
EOF
haproxy -c -q -f "$DIR/haproxy.cfg" || haproxy -c -f "$DIR/haproxy.cfg" >&2
pin haproxy
"${ON[@]}" haproxy -db -f "$DIR/haproxy.cfg" >"$DIR/haproxy.log" 2>&1 &
HAPROXY_PID=$!
PIDS+=("$HAPROXY_PID")
for _ in $(seq 100); do
    curl -fsS -o /dev/null "$CLUSTER_URL/lobby/config.js" 2>/dev/null && break
    kill -0 "$HAPROXY_PID" 2>/dev/null || { cat "$DIR/haproxy.log" >&2; exit 1; }
    sleep 0.1
done
curl -fsS -o /dev/null "$CLUSTER_URL/lobby/config.js" || { cat "$DIR/haproxy.log" >&2; exit 1; }

# The room servers, registering through HAProxy.
ROOMD_PORTS=()
ROOMD_PIDS=()
for n in $(seq "$ROOMS"); do
    d="$DIR/roomd$n"
    mkdir -p "$d"
    (umask 077 && cat >"$d/roomd.conf" <<EOF
listen = 127.0.0.1
port = 0
port-file = $d/port
log-file = $d/roomd.log
verify-url = $CLUSTER_URL/internal/verify
verify-secret = $SECRET
register-ms = 500
room-report-ms = 500
internal-port = 0
max-pending-per-address = 1000
EOF
        for o in "${ROOMD_OPTIONS[@]}"; do printf '%s\n' "$o" >>"$d/roomd.conf"; done
    )
    pin "roomd$n"
    "${ON[@]}" "$BIN/parla-roomd" --config "$d/roomd.conf" >"$d/stdout.log" 2>&1 &
    pid=$!
    PIDS+=("$pid")
    wait_file "$d/port" "$pid" "$d/roomd.log"
    ROOMD_PORTS+=("$(cat "$d/port")")
    ROOMD_PIDS+=("$pid")
done
for n in $(seq "$ROOMS"); do
    for _ in $(seq 100); do
        grep -q "registered with the web back end" "$DIR/roomd$n/roomd.log" && break
        sleep 0.1
    done
    grep -q "registered with the web back end" "$DIR/roomd$n/roomd.log" ||
        { echo "cluster.sh: room server $n did not register" >&2; cat "$DIR/roomd$n/roomd.log" >&2; exit 1; }
done

CLUSTER_DIR=$DIR
CLUSTER_BIN=$BIN
# Arrays are not exported: plain lists instead.
list="${WEBD_PORTS[*]}"; unset WEBD_PORTS; WEBD_PORTS=$list
list="${WEBD_PIDS[*]}"; unset WEBD_PIDS; WEBD_PIDS=$list
list="${ROOMD_PORTS[*]}"; unset ROOMD_PORTS; ROOMD_PORTS=$list
list="${ROOMD_PIDS[*]}"; unset ROOMD_PIDS; ROOMD_PIDS=$list
export CLUSTER_DIR CLUSTER_BIN CLUSTER_URL HAPROXY_PID WEBD_PORTS WEBD_PIDS ROOMD_PORTS ROOMD_PIDS DATABASE
(umask 077 && for v in CLUSTER_DIR CLUSTER_BIN CLUSTER_URL HAPROXY_PID WEBD_PORTS WEBD_PIDS \
    ROOMD_PORTS ROOMD_PIDS DATABASE PGPASSFILE; do
    printf '%s=%q\n' "$v" "${!v}"
done >"$DIR/cluster.env")

if [ $# -gt 0 ]; then
    "$@"
    exit $?
fi
echo "Cluster up: lobby $CLUSTER_URL/pages/lobby.html (alice/alice123, member1..member$SEED_MEMBERS / member123)"
cat "$DIR/cluster.env"
echo "Ctrl+C stops it."
while true; do sleep 3600; done
