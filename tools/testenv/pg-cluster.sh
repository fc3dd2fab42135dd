#!/usr/bin/env bash
# A PostgreSQL server of its own for tests and trials: a cluster in a folder,
# run as an unprivileged user (postgres refuses root), on a free port of
# 127.0.0.1, with a random password (SCRAM) that clients find in the folder's
# pgpass file (PGPASSFILE). Nothing of the system's service is used.
#
#   pg-cluster.sh start DIR [OWNER_PID]   prints the connection URI; the server
#                                         stops and DIR goes when OWNER_PID ends
#   pg-cluster.sh stop DIR                stops the server and removes DIR
#
# DIR is made (or must be empty). After start: DIR/uri (the URI, user parla, database parla),
# DIR/pgpass, DIR/server.log. Run as root (it hands DIR to PG_CLUSTER_USER, nobody by
# default) or as the user who is to own the server.
set -euo pipefail

bindir() {
    local d
    d=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
    [ -x "$d/initdb" ] || { echo "pg-cluster: PostgreSQL server programs not installed" >&2; return 1; }
    echo "$d"
}

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u "$PG_USER" -- "$@"
    else
        "$@"
    fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

stop_cluster() {
    local dir=$1 bin
    bin=$(bindir) || true
    if [ -f "$dir/data/postmaster.pid" ] && [ -n "$bin" ]; then
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$dir"
}

start_cluster() {
    local dir=$1 owner=${2:-} bin password port
    bin=$(bindir)
    mkdir -p -m 0700 "$dir"
    if [ "$(id -u)" = 0 ]; then
        chown "$PG_USER:" "$dir"
        runuser -u "$PG_USER" -- test -w "$dir" ||
            { echo "pg-cluster: $PG_USER cannot reach $dir (a parent folder closed to it?)" >&2; return 1; }
    fi
    password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
    (umask 077 && printf '%s\n' "$password" >"$dir/pwfile")
    [ "$(id -u)" = 0 ] && chown "$PG_USER:" "$dir/pwfile"
    as_owner "$bin/initdb" -D "$dir/data" -U parla --pwfile="$dir/pwfile" -A scram-sha-256 \
        -E UTF8 --locale=C.UTF-8 --no-sync >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; return 1; }
    rm -f "$dir/pwfile"
    # Durability is of no use to a test server; speed is.
    local started=""
    for _ in 1 2 3; do
        port=$(free_port)
        if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
            -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
            start >/dev/null 2>&1; then
            started=1
            break
        fi
    done
    [ -n "$started" ] || { cat "$dir/server.log" >&2; return 1; }
    (umask 077 && printf '127.0.0.1:%s:*:parla:%s\n' "$port" "$password" >"$dir/pgpass.owner")
    [ "$(id -u)" = 0 ] && chown "$PG_USER:" "$dir/pgpass.owner"
    as_owner env PGPASSFILE="$dir/pgpass.owner" "$bin/psql" -q -h 127.0.0.1 -p "$port" \
        -U parla -d postgres -c "CREATE DATABASE parla" >/dev/null
    # The caller's copy, readable by the caller only.
    (umask 077 && printf '127.0.0.1:%s:*:parla:%s\n' "$port" "$password" >"$dir/pgpass.tmp")
    rm -f "$dir/pgpass.owner"
    mv "$dir/pgpass.tmp" "$dir/pgpass"
    chown "$(id -u):$(id -g)" "$dir/pgpass"
    echo "postgresql://parla@127.0.0.1:$port/parla" >"$dir/uri"
    if [ -n "$owner" ]; then
        # Gone with its owner, even when that one crashes.
        (
            trap '' HUP INT
            while kill -0 "$owner" 2>/dev/null; do sleep 1; done
            stop_cluster "$dir"
        ) </dev/null >/dev/null 2>&1 &
    fi
    cat "$dir/uri"
}

PG_USER=${PG_CLUSTER_USER:-nobody}
case "${1:-}" in
    start) start_cluster "${2:?DIR}" "${3:-}" ;;
    stop) stop_cluster "${2:?DIR}" ;;
    *) echo "usage: $0 start DIR [OWNER_PID] | stop DIR" >&2; exit 2 ;;
esac
