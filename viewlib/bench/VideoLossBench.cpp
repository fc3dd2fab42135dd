// Share of video units a receiver plays when the way from the room server to
// it loses datagrams at random, with and without the server's repair
// history, and over the control channel (no loss). The sender is a headless
// client with the media library's test pattern at 25 frames/s.
#include <cstdio>
#include <cstdlib>

#include "VideoRun.h"

using namespace viewlib_test;

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    std::printf("video units played through the room, %d s per run (goal at 5 %% loss: >= 99 %%)\n",
                seconds);
    std::printf("%-8s %-7s %-6s %8s %8s %8s %9s %8s %8s\n", "channel", "loss", "repair", "sent",
                "played", "share", "requests", "skips", "dropped");
    auto run = [&](double loss, bool repair, bool tcp) {
        VideoRunOptions o;
        o.loss = loss;
        o.repair = repair;
        o.onTcp = tcp;
        o.seconds = seconds;
        const VideoRunResult r = runVideoThroughRoom(o);
        if (!r.ok) {
            std::printf("%-8s %5.0f %% %-6s failed: %s\n", tcp ? "tcp" : "udp", loss * 100,
                        repair ? "yes" : "no", r.error.c_str());
            return;
        }
        std::printf(
            "%-8s %5.0f %% %-6s %8llu %8llu %7.2f %% %9llu %8llu %8llu\n", tcp ? "tcp" : "udp",
            loss * 100, repair ? "yes" : "no", static_cast<unsigned long long>(r.sent),
            static_cast<unsigned long long>(r.played), r.share() * 100,
            static_cast<unsigned long long>(r.requests), static_cast<unsigned long long>(r.resumes),
            static_cast<unsigned long long>(r.dropped));
        std::fflush(stdout);
    };
    run(0.0, true, false);  // baseline of the same run
    for (double loss : {0.01, 0.05, 0.10}) {
        run(loss, true, false);
        run(loss, false, false);
    }
    run(0.0, true, true);
    return 0;
}
