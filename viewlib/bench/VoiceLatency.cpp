// Mouth-to-ear latency of voice through the room: the tone sequence is played
// into A's microphone sink again and again for a minute (VOICE_LATENCY_SECONDS
// to change it); B's speaker sink is recorded beside it and each play's lag is
// found by correlation. Runs twice in one go: the clients with the play-out
// ceiling off (PlayoutCeilingMs=0, the old play-out) and with the default.
// Prints each lag, their mean and spread, the first ten against the last ten
// seconds, the dropouts heard (10 ms windows of a burst that arrive at under a
// tenth of its level: underruns and dropped blocks) and the CPU share of the
// server and of each client over the recording. The sinks play silence from
// before the clients start. Needs pulseaudio, sox, pacat and paplay. Then
// the default play-out three more times with B's stream through a relay that
// loses 0, 2 and 5 % of it and delays each datagram by 0..20 ms: the share of
// 40 ms blocks B concealed and the mouth-to-ear latency at each
// (VOICE_LOSS_SECONDS, default 20 each; 0 leaves them out).
// With --backends (or VOICE_LATENCY_BACKENDS=1, for scripts/bench.sh) it runs
// the clients on each sound back end instead (SoundBackend=alsa, then pulse)
// and prints the two means and their ratio. With --jitter (or
// VOICE_JITTER_TUNE=1) it runs only the lossy path, for each pair of jitter
// buffer margin and late rate (VOICE_JITTER_PAIRS, "margin:rate,...", the
// defaults first), and prints them side by side. VOICE_SETTINGS="Key=Value,..."
// passes more media settings to every client.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "../tests/VoiceRoom.h"
#include "platform/Clock.h"
#include "viewlib/audio/LatencyTrace.h"

using namespace parla::viewlib::test;
namespace trace = parla::viewlib::trace;

namespace {

// The latency trace of one client: stage -> block timestamp -> (ms, value).
using Trace = std::map<std::string, std::map<std::uint32_t, std::pair<std::int64_t, int>>>;

Trace readTrace(const std::string& path) {
    Trace t;
    std::ifstream in(path);
    std::string stage;
    std::uint32_t ts = 0;
    long long ms = 0;
    int value = 0;
    while (in >> stage >> ts >> ms >> value) {
        t[stage].emplace(ts, std::make_pair(static_cast<std::int64_t>(ms), value));
    }
    return t;
}

// Mean time from stage a to stage b over the blocks in both (b may be in
// another client's trace: one clock for every process).
std::optional<double> between(const Trace& ta, const char* a, const Trace& tb, const char* b,
                              std::size_t* count = nullptr) {
    const auto ia = ta.find(a);
    const auto ib = tb.find(b);
    if (ia == ta.end() || ib == tb.end()) {
        return std::nullopt;
    }
    double sum = 0;
    std::size_t n = 0;
    for (const auto& [ts, at] : ia->second) {
        const auto hit = ib->second.find(ts);
        if (hit != ib->second.end()) {
            sum += static_cast<double>(hit->second.first - at.first);
            ++n;
        }
    }
    if (count != nullptr) {
        *count = n;
    }
    return n > 0 ? std::optional<double>(sum / static_cast<double>(n)) : std::nullopt;
}

void printBudget(const std::string& dir, double mouthToEar) {
    const Trace a = readTrace(dir + "/alice.trace");
    const Trace b = readTrace(dir + "/bob.trace");
    struct Stage {
        const char* name;
        const Trace* from;
        const char* a;
        const Trace* to;
        const char* b;
    } stages[] = {
        {"capture block ready -> encoded (A)", &a, trace::kCapture, &a, trace::kEncoded},
        {"encoded -> sent (A)", &a, trace::kEncoded, &a, trace::kSent},
        {"sent (A) -> received (B): network and room server", &a, trace::kSent, &b,
         trace::kReceived},
        {"received -> out of the jitter buffer (B)", &b, trace::kReceived, &b, trace::kJitterOut},
        {"out of the jitter buffer -> written to the device (B)", &b, trace::kJitterOut, &b,
         trace::kDevice},
    };
    std::printf("budget by stage (latency trace, means):\n");
    double sum = 0;
    for (const Stage& s : stages) {
        std::size_t n = 0;
        const auto ms = between(*s.from, s.a, *s.to, s.b, &n);
        if (ms) {
            std::printf("  %-56s %6.1f ms  (%zu blocks)\n", s.name, *ms, n);
            sum += *ms;
        } else {
            std::printf("  %-56s      ?     (no blocks in both)\n", s.name);
        }
    }
    const auto dev = b.find(trace::kDevice);
    if (dev != b.end() && !dev->second.empty()) {
        double delay = 0;
        for (const auto& [ts, v] : dev->second) {
            delay += v.second;
        }
        delay /= static_cast<double>(dev->second.size());
        std::printf("  %-56s %6.1f ms\n", "held by the playback device when written (B)", delay);
        sum += delay;
    }
    std::printf("  %-56s %6.1f ms\n", "the rest: the 40 ms capture block, capture delivery, sinks",
                mouthToEar - sum);
}

// The recorder's own stream disturbs the sinks as it starts: it runs this
// long before the measured minute begins.
constexpr int kSettleMs = 3000;

// B's stream through a relay that loses and delays datagrams.
struct Path {
    double loss = 0;
    int jitterMs = 0;
    int seconds = 0;  // the recording's length; 0: VOICE_LATENCY_SECONDS or a minute
};

struct Figures {
    double meanMs = 0;
    double concealedPct = 0;
    int underruns = 0;
};

int measure(const char* label, std::vector<std::string> clientArgs, double* meanMs = nullptr,
            const Path* path = nullptr, Figures* figures = nullptr) {
    std::printf("== %s\n", label);
    char pattern[] = "/tmp/voice-trace-XXXXXX";
    const std::string traces = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    // More media settings for every client: VOICE_SETTINGS="Key=Value,...".
    if (const char* extra = std::getenv("VOICE_SETTINGS"); extra != nullptr) {
        const std::string list = extra;
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t end = std::min(list.find(',', at), list.size());
            if (end > at) {
                clientArgs.push_back("--media-setting");
                clientArgs.push_back(list.substr(at, end - at));
            }
            at = end + 1;
        }
    }
    clientArgs.push_back("--latency-trace");
    clientArgs.push_back(traces + "/{nick}.trace");
    VoiceRoom room;
    if (path != nullptr) {
        room.relayToB(path->loss, path->jitterMs);
    }
    std::string why;
    if (!room.setUp(&why, clientArgs)) {
        std::fprintf(stderr, "set-up failed: %s\n", why.c_str());
        return 1;
    }
    const auto signal = burstSignal(7, 10);
    const int signalMs = static_cast<int>(signal.size() * 1000 / kRate);
    const int spacing = signalMs + 600;
    const char* length = std::getenv("VOICE_LATENCY_SECONDS");
    const int wantedMs = (path != nullptr && path->seconds > 0 ? path->seconds
                          : length != nullptr                  ? std::max(1, std::atoi(length))
                                                               : 60) *
                         1000;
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
    std::string statsBefore;
    const std::int64_t wallStart = parla::platform::steadyClock().nowMs();
    if (!room.record(
            signal, seconds, offsets, &why, [&] { statsBefore = room.voiceStats(1); }, kSettleMs)) {
        std::fprintf(stderr, "recording failed: %s\n", why.c_str());
        return 1;
    }
    const double wall = (parla::platform::steadyClock().nowMs() - wallStart) / 1000.0;
    double used[4];
    for (int i = 0; i < 4; ++i) {
        used[i] = room.cpuSeconds(pids[i]) - before[i];
    }

    // Each play: its onset in the microphone channel, then the lag in B's.
    const auto& mic = room.mic();
    std::vector<double> lags;
    std::vector<double> starts;  // seconds into the recording
    int totalDropouts = 0;
    double lowestScore = 1;
    int below = 0;  // plays heard with a correlation under 0.95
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
            lowestScore = std::min(lowestScore, lag.score);
            below += lag.score < 0.95 ? 1 : 0;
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
    if (figures != nullptr) {
        figures->meanMs = mean;
    }
    if (meanMs != nullptr) {
        *meanMs = mean;
    }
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
    std::printf("correlation: lowest %.2f, %d of %zu plays heard below 0.95\n", lowestScore, below,
                lags.size());
    // The listener's own counters over the recording: concealed units,
    // device underruns, blocks cut above the ceiling.
    const std::string statsAfter = room.voiceStats(1);
    auto counted = [&](const char* name) {
        return field(statsAfter, name) - field(statsBefore, name);
    };
    const double minutes = seconds / 60.0;
    const int taken = counted("taken");
    std::printf(
        "B over the recording: %d underruns (%.1f per minute), %d of %d units concealed "
        "(%.2f %%; %d of them late), %d blocks cut or shortened, %d refused\n",
        counted("underruns"), counted("underruns") / minutes, counted("concealed"), taken,
        taken > 0 ? 100.0 * counted("concealed") / taken : 0.0, counted("late"), counted("cut"),
        counted("refused"));
    if (figures != nullptr) {
        figures->concealedPct = taken > 0 ? 100.0 * counted("concealed") / taken : 0.0;
        figures->underruns = counted("underruns");
    }
    if (path != nullptr) {
        std::printf("relay: %llu datagrams to B lost, each delayed by 0..%d ms\n",
                    static_cast<unsigned long long>(room.lostToB()), path->jitterMs);
    }
    printBudget(traces, mean);
    std::error_code ignored;
    std::filesystem::remove_all(traces, ignored);
    const char* names[4] = {"parla-roomd", "client A (speaking)", "client B (listening)",
                            "client C (muted)"};
    for (int i = 0; i < 4; ++i) {
        std::printf("CPU %-22s %5.2f s over %.1f s = %5.1f %% of one core\n", names[i], used[i],
                    wall, 100.0 * used[i] / wall);
    }
    return 0;
}

// The lossy path for each pair of jitter buffer margin (ms) and late rate (%).
int tuneJitter() {
    const char* lossLength = std::getenv("VOICE_LOSS_SECONDS");
    const int seconds = lossLength != nullptr ? std::max(1, std::atoi(lossLength)) : 20;
    const char* listed = std::getenv("VOICE_JITTER_PAIRS");
    std::string list = listed != nullptr ? listed : "0:4,0:1,0:10,10:4,20:4";
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t end = std::min(list.find(',', at), list.size());
        int margin = 0, rate = 0;
        if (std::sscanf(list.substr(at, end - at).c_str(), "%d:%d", &margin, &rate) != 2) {
            std::fprintf(stderr, "VOICE_JITTER_PAIRS: margin:rate,... expected\n");
            return 1;
        }
        pairs.emplace_back(margin, rate);
        at = end + 1;
    }
    const double losses[] = {0.0, 0.02, 0.05};
    std::vector<std::array<Figures, 3>> figures(pairs.size());
    int failed = 0;
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int i = 0; i < 3; ++i) {
            const Path path{losses[i], 20, seconds};
            char label[128];
            std::snprintf(label, sizeof label,
                          "margin %d ms, late rate %d %%: %.0f %% loss and 20 ms jitter",
                          pairs[p].first, pairs[p].second, 100 * losses[i]);
            failed |=
                measure(label,
                        {"--media-setting", "JitterMarginMs=" + std::to_string(pairs[p].first),
                         "--media-setting", "JitterMaxLateRate=" + std::to_string(pairs[p].second)},
                        nullptr, &path, &figures[p][i]);
        }
    }
    std::printf("== jitter buffer settings on the lossy path (20 ms jitter), %d s each\n", seconds);
    std::printf("  %-7s %-6s %-5s %-13s %-22s %s\n", "margin", "late", "loss", "mouth-to-ear",
                "40 ms blocks concealed", "underruns");
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        for (int i = 0; i < 3; ++i) {
            const Figures& f = figures[p][i];
            std::printf("  %4d ms %3d %%  %2.0f %%  %6.0f ms (%.2f x) %6.2f %%                %d\n",
                        pairs[p].first, pairs[p].second, 100 * losses[i], f.meanMs,
                        figures[0][i].meanMs > 0 ? f.meanMs / figures[0][i].meanMs : 0.0,
                        f.concealedPct, f.underruns);
        }
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tune = std::getenv("VOICE_JITTER_TUNE");
    if ((argc > 1 && std::string(argv[1]) == "--jitter") ||
        (tune != nullptr && std::string(tune) == "1")) {
        return tuneJitter();
    }
    const char* backends = std::getenv("VOICE_LATENCY_BACKENDS");
    if ((argc > 1 && std::string(argv[1]) == "--backends") ||
        (backends != nullptr && std::string(backends) == "1")) {
        double alsa = 0;
        double pulse = 0;
        const int a = measure("ALSA back end (SoundBackend=alsa)",
                              {"--media-setting", "SoundBackend=alsa"}, &alsa);
        const int p = measure("sound server back end (SoundBackend=pulse)",
                              {"--media-setting", "SoundBackend=pulse"}, &pulse);
        if (a != 0 || p != 0) {
            return 1;
        }
        std::printf("mouth-to-ear by back end: ALSA %.0f ms, sound server %.0f ms (%.2f x ALSA)\n",
                    alsa, pulse, pulse / alsa);
        return 0;
    }
    const int old = measure("play-out ceiling off (PlayoutCeilingMs=0, the old play-out)",
                            {"--media-setting", "PlayoutCeilingMs=0"});
    const int now = measure("play-out ceiling on (the default)", {});
    // Loss and jitter on B's path (VOICE_LOSS_SECONDS each, default 20).
    const char* lossLength = std::getenv("VOICE_LOSS_SECONDS");
    const int lossSeconds = lossLength != nullptr ? std::atoi(lossLength) : 20;
    int lossFailed = 0;
    if (lossSeconds > 0) {
        const double losses[] = {0.0, 0.02, 0.05};
        Figures figures[3];
        for (int i = 0; i < 3; ++i) {
            const Path path{losses[i], 20, lossSeconds};
            char label[96];
            std::snprintf(label, sizeof label, "%.0f %% loss and 20 ms jitter on the way to B",
                          100 * losses[i]);
            lossFailed |= measure(label, {}, nullptr, &path, &figures[i]);
        }
        std::printf("== loss and jitter (20 ms) on the way to B, %d s each\n", lossSeconds);
        std::printf("  %-6s %-14s %-22s %s\n", "loss", "mouth-to-ear", "40 ms blocks concealed",
                    "underruns");
        for (int i = 0; i < 3; ++i) {
            std::printf("  %3.0f %%  %6.0f ms      %6.2f %%                %d\n", 100 * losses[i],
                        figures[i].meanMs, figures[i].concealedPct, figures[i].underruns);
        }
    }
    return old != 0 || now != 0 || lossFailed != 0 ? 1 : 0;
}
