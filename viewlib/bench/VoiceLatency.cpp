// Mouth-to-ear latency of voice through the room: the tone sequence is played
// into A's microphone sink again and again for a minute (VOICE_LATENCY_SECONDS
// to change it); B's speaker sink is recorded beside it and each play's lag is
// found by correlation. Runs twice in one go: the clients with the play-out
// ceiling off (PlayoutCeilingMs=0, the old play-out) and with the default.
// Prints each lag, their mean and spread, the first ten against the last ten
// seconds, the dropouts heard (10 ms windows of a burst that arrive at under a
// tenth of its level: underruns and dropped blocks) and the CPU share of the
// server and of each client over the recording. The sinks play silence from
// before the clients start. Needs pulseaudio, sox, pacat and paplay.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "../tests/VoiceRoom.h"
#include "platform/Clock.h"

using namespace viewlib_test;

namespace {

int measure(const char* label, const std::vector<std::string>& clientArgs) {
    std::printf("== %s\n", label);
    VoiceRoom room;
    std::string why;
    if (!room.setUp(&why, clientArgs)) {
        std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
        return 1;
    }
    const auto signal = burstSignal(7, 10);
    const int signalMs = static_cast<int>(signal.size() * 1000 / kRate);
    const int spacing = signalMs + 600;
    const char* length = std::getenv("VOICE_LATENCY_SECONDS");
    const int wantedMs = (length != nullptr ? std::max(1, std::atoi(length)) : 60) * 1000;
    std::vector<int> offsets;
    for (int at = 1000; offsets.empty() || at + signalMs <= wantedMs; at += spacing) {
        offsets.push_back(at);
    }
    const double seconds = (offsets.back() + signalMs + 1800) / 1000.0;

    const pid_t pids[4] = {room.serverPid(), room.clientPid(0), room.clientPid(1),
                           room.clientPid(2)};
    double before[4];
    for (int i = 0; i < 4; ++i) {
        before[i] = room.cpuSeconds(pids[i]);
    }
    const std::int64_t wallStart = platform::steadyClock().nowMs();
    if (!room.record(signal, seconds, offsets, &why)) {
        std::fprintf(stderr, "recording failed: %s\n", why.c_str());
        return 1;
    }
    const double wall = (platform::steadyClock().nowMs() - wallStart) / 1000.0;
    double used[4];
    for (int i = 0; i < 4; ++i) {
        used[i] = room.cpuSeconds(pids[i]) - before[i];
    }

    // Each play: its onset in the microphone channel, then the lag in B's.
    const auto& mic = room.mic();
    std::vector<double> lags;
    std::vector<double> starts;  // seconds into the recording
    int totalDropouts = 0;
    std::size_t from = 0;
    for (std::size_t play = 0; play < offsets.size(); ++play) {
        std::size_t onset = from;
        while (onset < mic.size() && std::abs(mic[onset]) < 2000) {
            ++onset;
        }
        if (onset >= mic.size()) {
            break;
        }
        const std::size_t begin = onset > 1600 ? onset - 1600 : 0;
        const std::size_t end = std::min(mic.size(), onset + signal.size());
        const std::vector<std::int16_t> ref(mic.begin() + begin, mic.begin() + end);
        const std::vector<std::int16_t> heard(room.heardByB().begin() + begin,
                                              room.heardByB().end());
        const Lag lag = bestLag(ref, heard, 1500);
        // Dropouts: loud 10 ms windows of the burst heard at under a tenth of their level.
        int dropouts = 0;
        const std::size_t shift = static_cast<std::size_t>(lag.ms) * kRate / 1000;
        constexpr std::size_t kWindow = kRate / 100;
        for (std::size_t w = onset;
             w + kWindow <= end && w + shift + kWindow <= heard.size() + begin; w += kWindow) {
            const double m = rms(mic, w, w + kWindow);
            if (m > 3000 && rms(room.heardByB(), w + shift, w + shift + kWindow) < m / 10) {
                ++dropouts;
            }
        }
        std::printf("play %zu: mouth-to-ear %4d ms  (correlation %.2f, dropouts %d)\n", play + 1,
                    lag.ms, lag.score, dropouts);
        if (lag.score > 0.4) {
            lags.push_back(lag.ms);
            starts.push_back(static_cast<double>(onset) / kRate);
            totalDropouts += dropouts;
        }
        from = end + static_cast<std::size_t>(300 * kRate / 1000);
    }
    if (lags.empty()) {
        std::printf("no play was heard\n");
        return 1;
    }
    const double mean = std::accumulate(lags.begin(), lags.end(), 0.0) / lags.size();
    double var = 0;
    for (double l : lags) {
        var += (l - mean) * (l - mean);
    }
    const double sd = std::sqrt(var / lags.size());
    const double lo = *std::min_element(lags.begin(), lags.end());
    const double hi = *std::max_element(lags.begin(), lags.end());
    std::printf(
        "mouth-to-ear latency over %.0f s: mean %.0f ms, sd %.0f ms, min %.0f, max %.0f, "
        "spread %.0f ms (%zu of %zu plays heard)\n",
        seconds, mean, sd, lo, hi, hi - lo, lags.size(), offsets.size());
    double first = 0, last = 0;
    int nFirst = 0, nLast = 0;
    for (std::size_t i = 0; i < lags.size(); ++i) {
        if (starts[i] < 11) {
            first += lags[i];
            ++nFirst;
        } else if (starts[i] > seconds - 12) {
            last += lags[i];
            ++nLast;
        }
    }
    std::printf("first ten seconds %.0f ms, last ten %.0f ms; dropouts %d over %.0f s\n",
                nFirst ? first / nFirst : 0.0, nLast ? last / nLast : 0.0, totalDropouts, seconds);
    const char* names[4] = {"parla-roomd", "client A (speaking)", "client B (listening)",
                            "client C (muted)"};
    for (int i = 0; i < 4; ++i) {
        std::printf("CPU %-22s %5.2f s over %.1f s = %5.1f %% of one core\n", names[i], used[i],
                    wall, 100.0 * used[i] / wall);
    }
    return 0;
}

}  // namespace

int main() {
    const int old = measure("play-out ceiling off (PlayoutCeilingMs=0, the old play-out)",
                            {"--media-setting", "PlayoutCeilingMs=0"});
    const int now = measure("play-out ceiling on (the default)", {});
    return old != 0 || now != 0 ? 1 : 0;
}
