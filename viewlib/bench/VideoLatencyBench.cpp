// Glass-to-glass latency of room video and the clients' CPU share. Senders are
// headless clients with the media library's test pattern (its frame counter
// is read back from each picture: when the sender showed it as its preview,
// when the receiver played it; both on the machine's monotonic clock). The
// preview is shown right after the frame is encoded, so the figure leaves out
// the capture and the encoding of one frame.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support.h"

using namespace parla::viewlib::test;

namespace {

// User and system time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
    // The second field of the stat line is the program's name in parentheses, which may itself
    // hold spaces or a ')'. Cutting at the last ')' keeps the field count right whatever the name
    // is.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    // A process that is gone gives an empty text and so 0 ticks, not an error.
    if (close == std::string::npos) {
        return 0;
    }
    // Skips the ')' and the space after it, so the first word read is field 3, the state. That is
    // why the loop counts from 3; utime is field 14 and stime field 15.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) {
            utime = std::atol(field.c_str());
        } else if (i == 15) {
            stime = std::atol(field.c_str());
        }
    }
    return utime + stime;
}

// Collects the key=value words of a line and skips the others: "FRAME_TIME counter=12 ms=3400"
// gives counter 12 and ms 3400. Values are read as integers, and one that does not start with a
// number becomes 0. Callers look keys up with [], so a key the line lacks also reads as 0.
std::map<std::string, long long> fields(const std::string& line) {
    std::map<std::string, long long> out;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos) {
            out[word.substr(0, eq)] = std::atoll(word.c_str() + eq + 1);
        }
    }
    return out;
}

double percentile(std::vector<long long> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[static_cast<std::size_t>(p * (v.size() - 1))]);
}

// One server and its clients for one part of the run. The server is declared first, so the clients
// are destroyed before it. The pointers join() returns belong to the Room: they stay valid while
// the vector grows, because it holds unique_ptrs, and end with the Room.
struct Room {
    RoomdProcess server;
    std::vector<std::unique_ptr<ClientProcess>> clients;

    // The server must be started before this, since its port goes into the arguments. Returns only
    // after the client has printed LOGGED_IN; a client that fails to start or log in is destroyed
    // here and gives null.
    ClientProcess* join(const std::string& nick, int gid, std::vector<std::string> extra) {
        auto c = std::make_unique<ClientProcess>();
        std::vector<std::string> args = {"--port",  std::to_string(server.port()),
                                         "--gid",   std::to_string(gid),
                                         "--room",  "1001",
                                         "--nick",  nick,
                                         "--level", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!c->start(args) || !c->waitLine({"LOGGED_IN"})) {
            return nullptr;
        }
        clients.push_back(std::move(c));
        return clients.back().get();
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 15;
    // Clock ticks per second, kept as a double so that the divisions of tick counts below are not
    // cut to whole numbers.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const std::vector<std::string> sendArgs = {"--video", "pattern", "--codec",      "2",
                                               "--width", "352",     "--frame-times"};

    // 1. One sender, one receiver: latency and both CPU shares; an idle member as baseline.
    {
        // Each part has its own scope, so its Room is destroyed before the next part starts and
        // does not add load to it.
        Room room;
        if (!room.server.start({"trust-claimed-level = true"})) {
            std::printf("the room server did not start\n");
            return 1;
        }
        ClientProcess* a = room.join("sender", 30001, sendArgs);
        ClientProcess* b =
            room.join("receiver", 30002, {"--video", "1", "--capture", "0", "--frame-times"});
        ClientProcess* idle = room.join("idle", 30003, {});
        if (a == nullptr || b == nullptr || idle == nullptr) {
            std::printf("the clients did not log in\n");
            return 1;
        }
        a->send("queue");
        b->waitLine({"TOKEN_STATUS", "status=1"});
        std::this_thread::sleep_for(std::chrono::seconds(2));  // the first key unit
        // The tick readings and the wall clock enclose the same sleep, after the start-up work is
        // over. This window bounds the CPU figures only: the FRAME_TIME lines below are not
        // filtered by time.
        const long a0 = cpuTicks(a->pid()), b0 = cpuTicks(b->pid()), i0 = cpuTicks(idle->pid());
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long a1 = cpuTicks(a->pid()), b1 = cpuTicks(b->pid()), i1 = cpuTicks(idle->pid());
        // Picture counter to the time the sender first showed it. A negative counter is one that
        // could not be read, and of repeated counters the first time is kept.
        std::map<long long, long long> shown;
        for (const std::string& l : a->lines()) {
            if (l.rfind("FRAME_TIME", 0) == 0) {
                auto f = fields(l);
                if (f["counter"] >= 0 && !shown.count(f["counter"])) {
                    shown[f["counter"]] = f["ms"];
                }
            }
        }
        std::vector<long long> latency;
        int unreadable = 0;
        for (const std::string& l : b->lines()) {
            if (l.rfind("FRAME_TIME", 0) == 0) {
                auto f = fields(l);
                // Pairs each played picture with the sender's time for the same counter: shown at
                // 5000 ms and played at 5210 ms gives 210 ms. This works across the two processes
                // because both stamps come from the same clock.
                auto it = shown.find(f["counter"]);
                // A counter the sender never reported is counted here too, so such a picture is
                // left out of the percentiles.
                if (f["counter"] < 0 || it == shown.end()) {
                    ++unreadable;
                } else {
                    latency.push_back(f["ms"] - it->second);
                }
            }
        }
        // A fixed divisor for the printed ratio, not read from the receiver: a p50 of 260 ms
        // prints as 1.30.
        const double playout = 200.0;
        std::printf(
            "video latency, test pattern 352x264 XVID 25 fps, %d s, %zu pictures "
            "(%d without a readable counter)\n",
            seconds, latency.size(), unreadable);
        std::printf(
            "  glass-to-glass p50 %.0f ms, p95 %.0f ms, max %.0f ms (goal < 300 ms); "
            "p50 / play-out delay %.0f ms = %.2f\n",
            percentile(latency, 0.5), percentile(latency, 0.95), percentile(latency, 1.0), playout,
            percentile(latency, 0.5) / playout);
        // Ticks to CPU seconds, then to a share of the wall time: 45 ticks at 100 per second over
        // 15 s are 0.45 s, or 3 % of one core.
        const double ca = (a1 - a0) / tick / wall * 100, cb = (b1 - b0) / tick / wall * 100,
                     ci = (i1 - i0) / tick / wall * 100;
        std::printf(
            "  CPU of one core: sender %.1f %%, receiver of one stream %.1f %%, idle member "
            "%.1f %% (baseline)\n",
            ca, cb, ci);
    }

    // 2. Three senders on mics 1-3, one receiver of all three.
    {
        Room room;
        if (!room.server.start({"trust-claimed-level = true"})) {
            return 1;
        }
        // The receiver joins first so that it is there to report the mic status of each sender
        // that follows.
        ClientProcess* b = room.join("receiver", 31000, {"--video", "1", "--capture", "0"});
        std::vector<ClientProcess*> senders;
        // A receiver that failed to join skips the loop, which would use it, and is turned into an
        // error exit after it.
        for (int i = 0; i < 3 && b != nullptr; ++i) {
            ClientProcess* s = room.join("sender" + std::to_string(i), 31001 + i, sendArgs);
            if (s == nullptr) {
                return 1;
            }
            s->send("queue");
            // Waiting for this sender's mic before the next one joins keeps the order fixed:
            // sender0 is awaited on token 1, sender1 on token 2 and sender2 on token 3.
            b->waitLine({"TOKEN_STATUS", "token=" + std::to_string(i + 1), "status=1"});
            senders.push_back(s);
        }
        if (b == nullptr) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long b0 = cpuTicks(b->pid());
        // The senders' ticks are summed, so their figure is for all three together and can exceed
        // 100 % on several cores.
        long s0 = 0;
        for (auto* s : senders) {
            s0 += cpuTicks(s->pid());
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long b1 = cpuTicks(b->pid());
        long s1 = 0;
        for (auto* s : senders) {
            s1 += cpuTicks(s->pid());
        }
        // Asked for after the last CPU reading, so that answering it does not count in the
        // receiver's share.
        b->send("videostats");
        const auto stats = b->waitLine({"VIDEO_STATS"});
        std::printf("  receiver of three streams: CPU %.1f %% of one core (goal < 25 %%), %s\n",
                    (b1 - b0) / tick / wall * 100, stats ? stats->c_str() : "no counters");
        std::printf("  three senders together: CPU %.1f %% of one core\n",
                    (s1 - s0) / tick / wall * 100 / 1.0);
    }

    // 3. Late joiners: how long a member who enters while the sender holds the mic waits for
    //    its first picture (the next key unit), with the test camera and with the still
    //    picture of a member without a camera; beside the key-unit interval of 4 s.
    for (const char* source : {"pattern", "1"}) {
        Room room;
        if (!room.server.start({"trust-claimed-level = true"})) {
            return 1;
        }
        // No --frame-times here: this part needs only the late joiners' picture times, not the
        // sender's.
        ClientProcess* a = room.join("sender", 32000, {"--video", source, "--codec", "2"});
        // The watcher takes no part in the figures; it only shows when the sender has got the mic,
        // so that the joins start after that.
        ClientProcess* b =
            a ? room.join("watcher", 32001, {"--video", "1", "--capture", "0"}) : nullptr;
        if (b == nullptr) {
            return 1;
        }
        a->send("queue");
        b->waitLine({"TOKEN_STATUS", "status=1"});
        // Joins 0.7 s apart, spread over the key interval; the wait is from the login to the
        // first picture's FRAME_TIME (the machine's monotonic clock, as steady_clock here).
        std::vector<std::pair<ClientProcess*, long long>> late;
        for (int i = 0; i < 6; ++i) {
            // The pause comes on top of the time each login takes, so the sixth join starts at
            // least 6 x 0.7 = 4.2 s after the mic was given, a little over one key interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            ClientProcess* c = room.join("late" + std::to_string(i), 32010 + i,
                                         {"--video", "1", "--capture", "0", "--frame-times"});
            if (c == nullptr) {
                return 1;
            }
            // Read once join() has seen LOGGED_IN, so starting the process and logging in are not
            // part of the wait.
            late.emplace_back(c, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
        }
        std::vector<long long> waits;
        // The clients are read one after another once all have joined. That does not lengthen the
        // waits, because each is computed from the time stamp in the line and not from when the
        // line is read here.
        for (auto& [c, joinedMs] : late) {
            const auto first = c->waitLine({"FRAME_TIME"}, 15000);
            // A client without a picture in 15 s counts as a wait of 15000 ms instead of being
            // dropped. One such among five waits of 1000 ms lifts the mean to 3333 ms and the last
            // ratio to 3.75.
            waits.push_back(first ? fields(*first)["ms"] - joinedMs : 15000);
        }
        const double mean =
            std::accumulate(waits.begin(), waits.end(), 0.0) / static_cast<double>(waits.size());
        std::printf(
            "  late joiners, %s: first picture after p50 %.0f ms, mean %.0f ms, max %.0f ms of 6 "
            "joins; max / key interval 4000 ms = %.2f\n",
            std::string(source) == "1" ? "still picture (no camera)" : "test camera",
            percentile(waits, 0.5), mean, percentile(waits, 1.0), percentile(waits, 1.0) / 4000.0);
    }
    // The goals are only printed: a figure that misses one does not change the exit code, which is
    // 1 just when a server or client did not come up.
    return 0;
}
