#!/usr/bin/env python3
"""Room checks for the members-per-server benchmark, inside cluster.sh.

room_tickets.py ROOMS MEMBERS OUTDIR: room checks of MEMBERS members for each of ROOMS
rooms (2001.., members member1.. in turn) through the load balancer; writes, for each
room, OUTDIR/room-N: "ROOMID PORT PID" of the room server its checks chose, then
"GID TICKET" of each member. Members log in once: their tokens are kept in
OUTDIR/tokens.json (0600) for the next call. Fails unless every room's checks agree on
one server and the rooms are spread over that many servers.
"""
import base64
import concurrent.futures
import json
import os
import sys
import urllib.request

URL = os.environ["CLUSTER_URL"]
PIDS = dict(zip(os.environ["ROOMD_PORTS"].split(), os.environ["ROOMD_PIDS"].split()))
FIRST_ROOM = 2001


def post(path, obj):
    req = urllib.request.Request(URL + path, data=("p=" + json.dumps(obj)).encode(), method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def login(member):
    a = post("/lobby/login", {"NAME": "member%d" % member, "PASSWORD": "member123"})
    if a.get("RES") != 1:
        raise RuntimeError("login of member%d refused: %s" % (member, a))
    return a["GID"], a["TOKEN"]


def ticket(token, room):
    c = post("/service/check", {"GID": token[0], "TOKEN": token[1], "ROOMID": room})
    if c.get("RES") != 1:
        raise RuntimeError("check of %d in room %d refused: %s" % (token[0], room, c))
    host = base64.b64decode(c["ROOMPARA"]["SERVERIP"]).decode()
    return token[0], host, c["ROOMPARA"]["SERVERPORT"], c["TICKET"]


def main():
    rooms, members, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    # The first member of each room first: each room gets its server before the crowd.
    order = [(r, m) for m in range(members) for r in range(rooms)]
    cache = os.path.join(out, "tokens.json")
    tokens = {}
    if os.path.exists(cache):
        with open(cache) as f:
            tokens = {int(k): v for k, v in json.load(f).items()}
    wanted = [r * members + m + 1 for r, m in order]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        new = [n for n in wanted if n not in tokens]
        tokens.update(zip(new, pool.map(login, new)))
    with open(os.open(cache, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(tokens, f)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda rm: (rm[0], ticket(tokens[rm[0] * members + rm[1] + 1], FIRST_ROOM + rm[0])), order))
    by_room = {}
    for r, t in got:
        by_room.setdefault(r, []).append(t)
    ports = set()
    for r in range(rooms):
        servers = {(host, port) for _, host, port, _ in by_room[r]}
        if len(servers) != 1 or str(next(iter(servers))[1]) not in PIDS:
            raise RuntimeError("room %d: checks sent to %s" % (FIRST_ROOM + r, servers))
        port = next(iter(servers))[1]
        ports.add(port)
        with open(os.path.join(out, "room-%d" % (r + 1)), "w") as f:
            f.write("%d %d %s\n" % (FIRST_ROOM + r, port, PIDS[str(port)]))
            for gid, _, _, tk in sorted(by_room[r]):
                f.write("%d %s\n" % (gid, tk))
    if len(ports) != rooms:
        raise RuntimeError("%d rooms on %d servers" % (rooms, len(ports)))


if __name__ == "__main__":
    main()
