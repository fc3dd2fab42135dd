#!/usr/bin/env python3
"""Headless clients against the local cluster (run inside cluster.sh and with-sound.sh).

Members log in through HAProxy and enter rooms spread over the room servers; chat reaches
everybody in each room, voice everybody in the voice rooms (a tone of its own per room, found in
what the listeners played), a room's ticket opens it on no other server, a horn every room; one room
server is stopped by its pid: its clients get the connection-error path and a new room
check sends them to another server, where they log in again; one web back end is stopped
while gifts are bought: no request fails and the balances in the database add up.
"""
import argparse
import array
import base64
import concurrent.futures as cf
import json
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import wave

URL = os.environ["CLUSTER_URL"]
BIN = os.environ["CLUSTER_BIN"]
DIR = os.environ["CLUSTER_DIR"]
ROOMD_PORTS = [int(p) for p in os.environ["ROOMD_PORTS"].split()]
ROOMD_PIDS = [int(p) for p in os.environ["ROOMD_PIDS"].split()]
WEBD_PIDS = [int(p) for p in os.environ["WEBD_PIDS"].split()]
FIRST_ROOM = 2001
FIRST_MEMBER = 20001
GIFT_ROSE = 1  # 10 a piece, "S"
ROSE_PRICE = 10
failures = []


def fail(text):
    failures.append(text)
    print("FAIL:", text, flush=True)


def post(path, obj, timeout=15):
    data = ("p=" + json.dumps(obj)).encode()
    req = urllib.request.Request(URL + path, data=data, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, json.loads(r.read())


class Client:
    """One parla-client process; its output lines are kept and waited on."""

    def __init__(self, gid, room, port, ticket, audio=False, feed=False, record=None):
        self.gid, self.room, self.port, self.record = gid, room, port, record
        args = [os.path.join(BIN, "parla-client"), "--port", str(port), "--gid", str(gid),
                "--room", str(room), "--nick", "m%d" % gid, "--level", "0", "--ticket", ticket,
                "--audio", "1" if audio else "0"]
        if feed:
            args.append("--feed")
        if record:
            args += ["--record", record]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append("<EOF>")
            self.cond.notify_all()

    def send(self, command):
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def wait(self, pred, timeout=30.0):
        """The first line (from the start) for which pred holds, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for line in self.lines[seen:]:
                    if pred(line):
                        return line
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def count(self, pred):
        with self.cond:
            return sum(1 for line in self.lines if pred(line))

    def stop(self):
        self.send("quit")
        try:
            self.proc.stdin.close()
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# One tone per voice room, none a low multiple of another: a listener must hear its own room's.
TONES = [440.0, 620.0, 1010.0]


def tone(path, freq):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / 16000)))
                               for i in range(16000 * 2)))


def recorded(path):
    """Left channel of a 16-bit PCM WAV file and its rate; what is there of a file cut short."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return array.array("h"), 0
    at, rate, channels = 12, 0, 0
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            channels, rate = struct.unpack("<HI", data[at + 10:at + 16])
        elif kind == b"data":
            end = len(data) if size == 0 or at + 8 + size > len(data) else at + 8 + size
            pcm = array.array("h")
            pcm.frombytes(data[at + 8:end - (end - at - 8) % 2])
            return pcm[0::max(1, channels)], rate
        at += 8 + size + (size & 1)
    return array.array("h"), 0


def tone_shares(path, freqs):
    """The largest share of a half second's energy that each frequency takes in the recording
    (1.0: a pure tone), over the half seconds with sound in them."""
    pcm, rate = recorded(path)
    # Every fourth sample is enough for tones below 2 kHz, and keeps this quick.
    x, rate = pcm[0::4], rate / 4
    best = {f: 0.0 for f in freqs}
    if rate <= 0:
        return best
    n = int(rate / 2)
    for start in range(0, len(x) - n + 1, n):
        seg = x[start:start + n]
        energy = sum(v * v for v in seg)
        if energy < n * 300 * 300:  # quieter than an RMS of 300
            continue
        for f in freqs:
            k = 2 * math.cos(2 * math.pi * f / rate)
            s1 = s2 = 0.0
            for v in seg:
                s1, s2 = v + k * s1 - s2, s1
            power = s1 * s1 + s2 * s2 - k * s1 * s2
            best[f] = max(best[f], 2 * power / (n * energy))
    return best


def login(i):
    status, a = post("/lobby/login", {"NAME": "member%d" % i, "PASSWORD": "member123"})
    if a.get("RES") != 1:
        raise RuntimeError("login of member%d refused: %s" % (i, a))
    return a["GID"], a["TOKEN"]


def check(gid, token, room):
    status, a = post("/service/check", {"GID": gid, "TOKEN": token, "ROOMID": room})
    if a.get("RES") != 1:
        raise RuntimeError("check of %d in %d refused: %s" % (gid, room, a))
    ip = base64.b64decode(a["ROOMPARA"]["SERVERIP"]).decode()
    if ip != "127.0.0.1":
        raise RuntimeError("check sent to %s" % ip)
    return a["ROOMPARA"]["SERVERPORT"], a["TICKET"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clients", type=int, default=90)
    ap.add_argument("--rooms", type=int, default=30)
    ap.add_argument("--voice-rooms", type=int, default=3, help="rooms with voice, one per server first")
    ap.add_argument("--buyers", type=int, default=20)
    args = ap.parse_args()
    t0 = time.monotonic()
    pool = cf.ThreadPoolExecutor(16)

    # Logins and room checks through the load balancer.
    # Each back end checks four passwords at once (64 MiB each); more would wait.
    with cf.ThreadPoolExecutor(6) as logins:
        members = list(logins.map(login, range(1, args.clients + 1)))
    print("%d logins after %.1f s" % (len(members), time.monotonic() - t0), flush=True)
    rooms = [FIRST_ROOM + i % args.rooms for i in range(args.clients)]
    checks = list(pool.map(lambda k: check(members[k][0], members[k][1], rooms[k]), range(args.clients)))
    server_of_room = {}
    for k, (port, _) in enumerate(checks):
        if server_of_room.setdefault(rooms[k], port) != port:
            fail("room %d sent to two servers" % rooms[k])
    per_server = {p: sum(1 for r in server_of_room.values() if r == p) for p in ROOMD_PORTS}
    print("rooms per server:", per_server, flush=True)
    if sorted(per_server.values()) != [args.rooms // len(ROOMD_PORTS)] * len(ROOMD_PORTS):
        fail("rooms not spread evenly: %s" % per_server)

    # Voice rooms: the first rooms of each server.
    voice_rooms = []
    for p in ROOMD_PORTS:
        voice_rooms += sorted(r for r, q in server_of_room.items() if q == p)[:max(1, args.voice_rooms // len(ROOMD_PORTS))]
    speakers = {}
    clients = []
    for k, (port, _) in enumerate(checks):
        room = rooms[k]
        # A ticket of its own just before each start: a check backs a login for 60 s, and on
        # two slow cores the last of 90 clients starts later than that after the first checks.
        again, ticket = check(members[k][0], members[k][1], room)
        if again != port:
            fail("room %d moved from %d to %d between two checks" % (room, port, again))
        voice = room in voice_rooms
        feed = voice and room not in speakers
        record = os.path.join(DIR, "heard-%d.wav" % members[k][0]) if voice and not feed else None
        c = Client(members[k][0], room, port, ticket, audio=voice, feed=feed, record=record)
        if feed:
            speakers[room] = c
        clients.append(c)
    for c in clients:
        if not c.wait(lambda l: l.startswith("LOGGED_IN"), 60):
            fail("client %d not logged in to room %d: %s" % (c.gid, c.room, c.lines[-3:]))
    print("%d clients in %d rooms after %.1f s" % (len(clients), args.rooms, time.monotonic() - t0), flush=True)
    by_room = {}
    for c in clients:
        by_room.setdefault(c.room, []).append(c)

    # One room, one server: a fresh ticket of a room does not open it on another server.
    port, ticket = check(members[0][0], members[0][1], rooms[0])
    elsewhere = Client(members[0][0], rooms[0], next(p for p in ROOMD_PORTS if p != port), ticket)
    if not elsewhere.wait(lambda l: l.startswith("LOGIN_ACK ack=0 reason=6"), 20):
        fail("a ticket of room %d opened it on another server: %s" % (rooms[0], elsewhere.lines[-3:]))
    elsewhere.stop()
    for room, cs in by_room.items():
        for c in cs:
            if not c.wait(lambda l, n=len(cs): c.count(lambda x: x.startswith("MEMBER_JOIN")) >= n, 30):
                fail("client %d does not see the %d members of room %d" % (c.gid, len(cs), room))

    # Chat: every line reaches every other member of its room.
    for c in clients:
        c.send("say chat-from-%d" % c.gid)
    for room, cs in by_room.items():
        for c in cs:
            for other in cs:
                if other is c:
                    continue
                mark = "chat-from-%d" % other.gid
                if not c.wait(lambda l: l.startswith("DATA") and mark in l, 20):
                    fail("%s did not reach %d in room %d" % (mark, c.gid, room))

    # Voice: the speaker takes mic 1 and speaks its room's tone; every listener of its room
    # stores packets, and (once the clients end) its recording holds that tone and no other.
    tone_of = {}
    for n, room in enumerate(sorted(speakers)):
        tone_of[room] = TONES[n % len(TONES)]
        tone(os.path.join(DIR, "tone-%d.wav" % room), tone_of[room])
    for room, s in speakers.items():
        s.send("queue")
    for room, s in speakers.items():
        if not s.wait(lambda l: l.startswith("TOKEN_STATUS") and ("sid=" in l), 10):
            fail("speaker %d of room %d got no mic" % (s.gid, room))
        s.send("speak " + os.path.join(DIR, "tone-%d.wav" % room))
    for room, s in speakers.items():
        if not s.wait(lambda l: l.startswith("SPOKEN"), 20):
            fail("speaker %d of room %d did not finish speaking" % (s.gid, room))
    for room in speakers:
        for c in by_room[room]:
            if c is speakers[room]:
                continue
            heard = False
            for _ in range(30):
                before = c.count(lambda l: l.startswith("VOICE_STATS"))
                c.send("voicestats")
                line = c.wait(lambda l, b=before: l.startswith("VOICE_STATS") and c.count(lambda x: x.startswith("VOICE_STATS")) > b, 5)
                stored = int(line.split("stored=")[1].split()[0]) if line else 0
                if stored > 0:
                    heard = True
                    break
                time.sleep(0.2)
            if not heard:
                fail("voice of room %d did not reach %d" % (room, c.gid))
    print("chat and voice done after %.1f s" % (time.monotonic() - t0), flush=True)

    # A horn reaches every room on every server.
    gid0, token0 = members[0]
    status, a = post("/service/consume", {"CONSUMETYPE": 10, "GID": gid0, "TOKEN": token0, "TOGID": 0,
                                          "OBJ": {"MSG": base64.b64encode(b"hello all").decode(), "ROOMID": rooms[0]}})
    if a.get("RES") != 1:
        fail("horn refused: %s" % a)
    for c in clients:
        if not c.wait(lambda l: l.startswith("DATA from=0 ") and "text=D" in l, 10):
            fail("horn notice did not reach %d in room %d" % (c.gid, c.room))

    # One room server stopped by its pid: its clients get the connection error, and a new
    # check sends them to another server.
    gone_port, gone_pid = ROOMD_PORTS[0], ROOMD_PIDS[0]
    os.kill(gone_pid, signal.SIGKILL)
    cut = [c for c in clients if c.port == gone_port]
    for c in cut:
        if not c.wait(lambda l: l.startswith("ERROR code="), 15):
            fail("client %d of the stopped server got no connection error" % c.gid)
    moved = []
    for c in cut:
        k = clients.index(c)
        gid, token = members[k]
        deadline = time.monotonic() + 20
        port, ticket = check(gid, token, c.room)
        while port == gone_port and time.monotonic() < deadline:
            time.sleep(0.2)
            port, ticket = check(gid, token, c.room)
        if port == gone_port:
            fail("room %d still sent to the stopped server" % c.room)
            continue
        c.stop()
        moved.append(Client(gid, c.room, port, ticket))
    for c in moved:
        if not c.wait(lambda l: l.startswith("LOGGED_IN"), 30):
            fail("client %d not logged in again in room %d" % (c.gid, c.room))
    print("%d clients moved after %.1f s" % (len(moved), time.monotonic() - t0), flush=True)
    # A horn after the move reaches the moved members and the others.
    status, a = post("/service/consume", {"CONSUMETYPE": 10, "GID": gid0, "TOKEN": token0, "TOGID": 0,
                                          "OBJ": {"MSG": base64.b64encode(b"again").decode(), "ROOMID": 0}})
    if a.get("RES") != 1:
        fail("second horn refused: %s" % a)
    horn = lambda l: l.startswith("DATA from=0 ") and "text=D" in l
    for c in moved:
        if not c.wait(horn, 10):
            fail("second horn did not reach moved client %d" % c.gid)
    for c in clients:
        if c.port != gone_port and not c.wait(lambda l: c.count(horn) >= 2, 10):
            fail("second horn did not reach %d in room %d" % (c.gid, c.room))

    # One web back end stopped while gifts are bought: every request is answered and the
    # balances in the database are the start less what was charged.
    buyers = members[1: args.buyers + 1]  # the first one paid for the horn
    results = []
    lock = threading.Lock()

    def buy(n):
        gid, token = buyers[n % len(buyers)]
        body = {"CONSUMETYPE": 30, "GID": gid, "TOKEN": token, "TOGID": FIRST_MEMBER + args.clients - 1,
                "REQID": "r%d-%d" % (gid, n), "OBJ": {"ID": GIFT_ROSE, "ROOMID": rooms[0], "SUM": 1}}
        try:
            status, a = post("/service/consume", body)
        except Exception as e:  # an answer lost: what the test is about
            status, a = 0, {"error": str(e)}
        with lock:
            results.append((gid, status, a.get("RES")))

    requests = 400
    futures = [pool.submit(buy, n) for n in range(requests // 2)]
    time.sleep(0.2)
    os.kill(WEBD_PIDS[0], signal.SIGTERM)
    futures += [pool.submit(buy, n) for n in range(requests // 2, requests)]
    for f in futures:
        f.result()
    lost = [r for r in results if r[1] != 200]
    if lost:
        fail("%d of %d gift requests not answered: %s" % (len(lost), requests, lost[:3]))
    accepted, refused = {}, {}
    for gid, status, res in results:
        # A refusal here is a retried request whose first try was charged (its REQID).
        into = accepted if res == 1 else refused
        into[gid] = into.get(gid, 0) + 1
    database = os.environ["DATABASE"]
    for gid, _ in buyers:
        out = subprocess.run(["psql", "-tA", database, "-c",
                              "SELECT balance, (SELECT COALESCE(SUM(total), 0) FROM gift_log WHERE gid = %d) "
                              "FROM users WHERE gid = %d" % (gid, gid)],
                             capture_output=True, text=True, check=True).stdout.strip()
        balance, spent = (int(x) for x in out.split("|"))
        low, high = ROSE_PRICE * accepted.get(gid, 0), ROSE_PRICE * (accepted.get(gid, 0) + refused.get(gid, 0))
        if balance != 10000 - spent or not low <= spent <= high:
            fail("buyer %d: balance %d, charged %d, accepted %d, refused %d" %
                 (gid, balance, spent, accepted.get(gid, 0), refused.get(gid, 0)))
    print("%d gift requests, %d accepted, %d unanswered, after %.1f s" %
          (requests, sum(accepted.values()), len(lost), time.monotonic() - t0), flush=True)

    everybody = clients + moved
    for c in everybody:
        c.send("quit")
    list(pool.map(lambda c: c.stop(), everybody))

    # What the listeners of the voice rooms played: their room's tone, not another room's.
    listeners = [c for c in clients if c.record]
    own_least, other_most = 1.0, 0.0
    for c, shares in zip(listeners, pool.map(lambda c: tone_shares(c.record, TONES), listeners)):
        own = tone_of[c.room]
        others = max(v for f, v in shares.items() if f != own)
        own_least, other_most = min(own_least, shares[own]), max(other_most, others)
        if shares[own] < 0.5 or others > 0.1:
            fail("listener %d of room %d did not hear its tone of %.0f Hz: %s" %
                 (c.gid, c.room, own, {int(f): round(v, 3) for f, v in shares.items()}))
    print("%d recordings: their room's tone at least %.2f of the sound, another room's at most %.2f"
          % (len(listeners), own_least, other_most), flush=True)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("cluster test passed in %.1f s" % (time.monotonic() - t0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
