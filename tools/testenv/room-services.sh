# Shell helpers for scripts that run the whole system on loopback: the room
# server and the seeded web back end on run-time ports, launch records, and the
# lobby's hand-off through the launch block. Source it; it appends the started
# services to the caller's `pids` array.

# e2e_setup BIN_DIR OUT_DIR: the start of an end-to-end script: sets bin and out (absolute;
# OUT_DIR is made) and work (a temporary folder), removes work and ends the processes in
# `pids` at exit, starts the room services (start_room_services) and writes the room
# client's settings ($work/parla.ini).
e2e_setup() {
    bin=$(cd "$1" && pwd)
    mkdir -p "$2"
    out=$(cd "$2" && pwd)
    work=$(mktemp -d)
    pids=()
    trap e2e_cleanup EXIT
    start_room_services "$bin" "$work"
    printf '[ROOM]\nLOG=0\nMM=1\n' >"$work/parla.ini"
}

e2e_cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_for SECONDS COMMAND...: polls the command every 0.1 s.
wait_for() {
    local n=$(($1 * 10))
    shift
    for ((i = 0; i < n; i++)); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    echo "timed out waiting for: $*" >&2
    return 1
}

# start_room_services BIN_DIR WORK_DIR: sets room_port, web_port and web (the
# back end's base address); logs go to WORK_DIR/roomd.log and webd.log.
start_room_services() {
    local bin=$1 work=$2 secret
    secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    web_port=$(free_port)
    "$bin/parla-roomd" --listen 127.0.0.1 --port 0 --port-file "$work/roomd.port" \
        --verify-url "http://127.0.0.1:$web_port/internal/verify" --verify-secret "$secret" \
        --log-file "$work/roomd.log" --log-level 1 &
    pids+=($!)
    wait_for 20 test -s "$work/roomd.port"
    room_port=$(cat "$work/roomd.port")
    "$bin/parla-webd" --seed --bind 127.0.0.1 --port "$web_port" --database "$work/web.db" \
        --verify-secret "$secret" --room-server-ip 127.0.0.1 --room-server-port "$room_port" \
        --log-file "$work/webd.log" &
    pids+=($!)
    web="http://127.0.0.1:$web_port"
    wait_for 20 curl -sf "$web/lobby/rooms"
}

# demo_login NAME PASSWORD: logs the demo user in; prints its GID and token.
demo_login() {
    curl -sf -X POST "$web/lobby/login" --data-binary "p={\"NAME\":\"$1\",\"PASSWORD\":\"$2\"}" |
        python3 -c 'import json,sys; a=json.load(sys.stdin); print(a["GID"], a["TOKEN"])'
}

# room_request NAME PASSWORD PATH FIELD [ROOM]: logs the demo user in, posts its GID,
# token and ROOM (default 1001) to PATH and prints FIELD of the answer (JSON objects as
# JSON text).
room_request() {
    local token gid
    read -r gid token < <(demo_login "$1" "$2")
    curl -sf -X POST "$web$3" \
        --data-binary "p={\"GID\":$gid,\"TOKEN\":\"$token\",\"ROOMID\":${5:-1001}}" |
        python3 -c 'import json,sys; v=json.load(sys.stdin)[sys.argv[1]]; print(v if isinstance(v, str) else json.dumps(v))' "$4"
}

# launch_record NAME PASSWORD [ROOM]: the launch record the lobby hands the room client.
launch_record() { room_request "$1" "$2" /lobby/launch LAUNCH "${3:-1001}"; }

# room_ticket NAME PASSWORD [ROOM]: the ticket of a room check (what the room server asks
# the back end to verify at the login).
room_ticket() { room_request "$1" "$2" /service/check TICKET "${3:-1001}"; }

# put_launch_block RECORD: the lobby's hand-off, the record in this user's launch block.
put_launch_block() {
    python3 - "$1" <<'PY'
import os, sys
path = "/dev/shm/quellon_ParlaMappingObject.%d" % os.getuid()
data = sys.argv[1].encode()
fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
os.write(fd, data + b"\0" * (65536 - len(data)))
os.close(fd)
PY
}

# start_room_window BIN_DIR WORK_DIR NAME GID RECORD: the room window test
# program of the room tests with RECORD in the launch block, settings
# WORK_DIR/parla.ini, log WORK_DIR/demba-NAME.log and its files under
# WORK_DIR/page-NAME; returns once the room server has let GID in. Runs in the
# current directory (where the client finds its pictures) with the caller's
# environment.
start_room_window() {
    local bin=$1 work=$2 name=$3 gid=$4
    put_launch_block "$5"
    "$bin/demba_window_e2e" "$work/parla.ini" "$work/demba-$name.log" "$work/page-$name" \
        >"$work/demba-$name.out" 2>&1 &
    pids+=($!)
    wait_for 60 grep -q "GID $gid joined room 1001" "$work/roomd.log"
}
