// Share of video units a receiver plays when the way from the room server to
// it loses datagrams at random, with and without the server's repair
// history, and over the control channel (no loss). The sender is a headless
// client with the media library's test pattern at 25 frames/s, on a stream
// link that holds each datagram 40 ms each way (a far uplink); a second
// receiver on a clean link sees what the repairs cost the others. Beside the
// share: the packets the sender's uplink carries again (its own history's
// repeats), the time from a receiver's first request to the repaired fragment,
// and the fragments the clean receiver got twice.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "VideoRun.h"

using namespace parla::viewlib::test;

namespace {
constexpr int kSenderDelayMs = 40;
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::printf(
        "video units played through the room, %d s per run, the sender's link %d ms each way "
        "(goal at 5 %% loss: >= 99 %%)\n",
        seconds, kSenderDelayMs);
    std::printf("%-7s %-6s %-6s %6s %7s %8s %8s %6s %8s %8s %8s %9s %8s\n", "channel", "loss",
                "repair", "sent", "played", "share", "requests", "skips", "repeats", "repaired",
                "mean ms", "max ms", "dup@2nd");
    std::map<std::pair<int, bool>, VideoRunResult> byLoss;
    auto run = [&](double loss, bool repair, bool tcp) {
        VideoRunOptions o;
        o.loss = loss;
        o.repair = repair;
        o.onTcp = tcp;
        o.seconds = seconds;
        o.senderDelayMs = kSenderDelayMs;
        o.cleanReceiver = true;
        const VideoRunResult r = runVideoThroughRoom(o);
        if (!r.ok) {
            std::printf("%-7s %4.0f %% %-6s failed: %s\n", tcp ? "tcp" : "udp", loss * 100,
                        repair ? "yes" : "no", r.error.c_str());
            return;
        }
        std::printf(
            "%-7s %4.0f %% %-6s %6llu %7llu %7.2f %% %8llu %6llu %8llu %8llu %8.1f %9llu "
            "%8llu\n",
            tcp ? "tcp" : "udp", loss * 100, repair ? "yes" : "no",
            static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.played),
            r.share() * 100, static_cast<unsigned long long>(r.requests),
            static_cast<unsigned long long>(r.resumes), static_cast<unsigned long long>(r.repeats),
            static_cast<unsigned long long>(r.repairs), r.repairMeanMs,
            static_cast<unsigned long long>(r.repairMaxMs),
            static_cast<unsigned long long>(r.cleanDuplicates));
        std::fflush(stdout);
        if (!tcp) {
            byLoss[{static_cast<int>(loss * 100 + 0.5), repair}] = r;
        }
    };
    run(0.0, true, false);  // baseline of the same run
    for (double loss : {0.01, 0.05, 0.10}) {
        run(loss, true, false);
        run(loss, false, false);
    }
    run(0.0, true, true);
    std::printf("the server's history, with / without:\n");
    for (int loss : {1, 5, 10}) {
        auto with = byLoss.find({loss, true});
        auto without = byLoss.find({loss, false});
        if (with == byLoss.end() || without == byLoss.end()) {
            continue;
        }
        const VideoRunResult& a = with->second;
        const VideoRunResult& b = without->second;
        auto perRequest = [](const VideoRunResult& r) {
            return r.requests == 0 ? 0.0 : double(r.repeats) / double(r.requests);
        };
        std::printf(
            "%2d %% loss: share played %.2f %% / %.2f %%; sender repeats per request %.2f / "
            "%.2f; mean repair %.1f / %.1f ms (ratio %.2f); the clean receiver's duplicates "
            "%llu / %llu\n",
            loss, a.share() * 100, b.share() * 100, perRequest(a), perRequest(b), a.repairMeanMs,
            b.repairMeanMs, b.repairMeanMs > 0 ? a.repairMeanMs / b.repairMeanMs : 0.0,
            static_cast<unsigned long long>(a.cleanDuplicates),
            static_cast<unsigned long long>(b.cleanDuplicates));
    }
    return 0;
}
