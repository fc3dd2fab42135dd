/*
 * Sets up a voice room from real processes, a sound server, the room server and three clients, and
 * records what goes into alice's microphone beside what the other two play. setUp must succeed
 * before the room is used: it starts the parts in dependency order, gives alice mic 1 and leaves
 * carol with slot 1 muted. record then plays a signal into alice's microphone and splits the
 * capture into three channels taken on one time line. The free functions make the test signal,
 * write it as WAV and measure the delay and level of what was heard. tearDown ends the processes,
 * clients first and the sound server last.
 */
#include "VoiceRoom.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/Clock.h"

// environ has to be declared by the program that uses it; it is handed to posix_spawnp so that
// children inherit the current environment.
extern char** environ;

namespace parla::viewlib::test {
namespace {

// Starts a program found through PATH with its input and output on /dev/null. Its error output
// stays connected, so complaints appear in the test log. The caller must reap the process with
// waitChild; -1 means that it did not start.
pid_t spawnQuiet(const std::vector<std::string>& args) {
    // argv needs writable char pointers, so the strings are copied, and the copies must live until
    // the spawn call returns.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so anything but 0 is a failure and pid is then
    // not to be used.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child's end (killing it after timeoutMs); its exit code or -1.
int waitChild(pid_t pid, int timeoutMs) {
    // Takes the -1 of a failed spawn. waitpid would read such a value as "any child" and could
    // reap a process that someone else waits for.
    if (pid <= 0) {
        return -1;
    }
    const std::int64_t until = platform::steadyClock().nowMs() + timeoutMs;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (platform::steadyClock().nowMs() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        platform::sleepMs(10);
    }
    // A child ended by a signal has no exit code and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Streams playing on the sound server (the remap sinks' own count too).
int sinkInputs() {
    FILE* p = ::popen("pactl list short sink-inputs 2>/dev/null", "r");
    if (p == nullptr) {
        return -1;
    }
    // pactl prints one stream per line, so counting line ends counts streams, whatever the length
    // of a line.
    int lines = 0;
    for (int c = std::fgetc(p); c != EOF; c = std::fgetc(p)) {
        lines += c == '\n' ? 1 : 0;
    }
    return ::pclose(p) == 0 ? lines : -1;
}

}  // namespace

// Makes tone bursts of 300 to 1499 Hz, 100 to 249 ms long, with pauses of 40 to 159 ms. The same
// seed gives the same signal. The irregular lengths matter: a regular pattern would match itself
// at several delays and bestLag could not tell them apart.
std::vector<std::int16_t> burstSignal(unsigned seed, int bursts) {
    std::vector<std::int16_t> out;
    unsigned x = seed;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        // Uses the upper bits, since the low bits of such a generator repeat after short periods.
        return (x >> 16) & 0x7FFF;
    };
    for (int b = 0; b < bursts; ++b) {
        const double f = 300.0 + next() % 1200;
        const int length = kRate * (100 + static_cast<int>(next() % 150)) / 1000;
        const int gap = kRate * (40 + static_cast<int>(next() % 120)) / 1000;
        for (int i = 0; i < length; ++i) {
            // Fades over 160 samples at both ends so that a burst does not begin or end with a
            // click. Sample 80 has the factor 0.5, an amplitude of 6000 out of 12000.
            const double ramp = std::min({1.0, i / 160.0, (length - i) / 160.0});
            out.push_back(
                static_cast<std::int16_t>(12000 * ramp * std::sin(2 * M_PI * f * i / kRate)));
        }
        out.insert(out.end(), static_cast<std::size_t>(gap), 0);
    }
    return out;
}

// Writes a 44-byte header and then each sample twice, for left and right. Numbers go out as they
// lie in memory, which on a little-endian host is the order WAV asks for.
bool writeStereoWav(const std::string& path, const std::vector<std::int16_t>& mono) {
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // A frame has two channels of two bytes: 1000 samples give 4000 data bytes and a RIFF size of
    // 4036, the file without its first 8 bytes.
    const std::uint32_t data = static_cast<std::uint32_t>(mono.size() * 4);
    out.write("RIFF", 4);
    put32(36 + data);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);
    put16(2);
    put32(kRate);
    put32(kRate * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(data);
    for (std::int16_t s : mono) {
        put16(static_cast<std::uint16_t>(s));
        put16(static_cast<std::uint16_t>(s));
    }
    // A failed open or write stays recorded in the stream state, so one test at the end is enough.
    return static_cast<bool>(out);
}

// Slides ref along heard in steps of 1 ms and returns the delay with the highest normalised
// correlation. The result keeps its initial values if no delay scores higher, for example when
// heard is shorter than ref.
Lag bestLag(const std::vector<std::int16_t>& ref, const std::vector<std::int16_t>& heard,
            int maxLagMs) {
    // Envelopes at 1 kHz (mean absolute value per millisecond, mean removed):
    // the codec and the sound server's resamplers keep the bursts' shape, not
    // their exact phase.
    auto envelope = [](const std::vector<std::int16_t>& v) {
        std::vector<double> e;
        constexpr int kPerMs = kRate / 1000;
        for (std::size_t i = 0; i + kPerMs <= v.size(); i += kPerMs) {
            double s = 0;
            for (int k = 0; k < kPerMs; ++k) {
                s += std::abs(static_cast<double>(v[i + k]));
            }
            e.push_back(s / kPerMs);
        }
        return e;
    };
    auto r = envelope(ref);
    const auto h = envelope(heard);
    double mean = 0;
    for (double v : r) {
        mean += v;
    }
    // The lower limit of 1 avoids a division by zero for an empty reference.
    mean /= std::max<std::size_t>(r.size(), 1);
    double rr = 0;
    for (double& v : r) {
        v -= mean;
        // The reference's energy is the same at each delay, so it is summed once, outside the
        // search.
        rr += v * v;
    }
    Lag best;
    // The search also ends where ref no longer fits into heard: 2000 ms of signal in 2300 ms of
    // recording allow the delays 0 to 300, even if maxLagMs is larger.
    for (std::size_t lag = 0;
         lag <= static_cast<std::size_t>(maxLagMs) && lag + r.size() <= h.size(); ++lag) {
        // The mean is taken afresh from the part of heard under comparison, so a steady background
        // level does not add to the score.
        double hm = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            hm += h[i + lag];
        }
        hm /= static_cast<double>(r.size());
        double rh = 0, hh = 0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const double y = h[i + lag] - hm;
            rh += r[i] * y;
            hh += y * y;
        }
        // Dividing by both energies takes the volume out: a copy at half the level scores the
        // same. A stretch without any variation, such as silence, has no energy and scores 0
        // instead of dividing by zero.
        const double score = rr > 0 && hh > 0 ? rh / std::sqrt(rr * hh) : 0;
        if (score > best.score) {
            best.score = score;
            best.ms = static_cast<int>(lag);
        }
    }
    return best;
}

// Covers the samples from "from" up to but not including "to", with the end cut to the length of
// the signal. An empty range gives 0.
double rms(const std::vector<std::int16_t>& v, std::size_t from, std::size_t to) {
    to = std::min(to, v.size());
    if (from >= to) {
        return 0;
    }
    double s = 0;
    for (std::size_t i = from; i < to; ++i) {
        // Summed as double because two samples of -32768 would already exceed a 32-bit int.
        s += static_cast<double>(v[i]) * v[i];
    }
    return std::sqrt(s / static_cast<double>(to - from));
}

// Ends the child processes also when a test leaves early or setUp gave up half-way.
VoiceRoom::~VoiceRoom() {
    tearDown();
}

// Starts a client bound to one sink and one source through the environment, which is cleared again
// so that later children do not inherit it. Port 0 means the room server itself; another port
// leads through a relay. The reference stays valid when further clients are added, because the
// vector holds pointers.
ClientProcess& VoiceRoom::client(const std::string& nick, int gid, const std::string& sink,
                                 const std::string& source, int port) {
    // The child takes this process's environment as it is at the start.
    ::setenv("PULSE_SINK", sink.c_str(), 1);
    ::setenv("PULSE_SOURCE", source.c_str(), 1);
    auto c = std::make_unique<ClientProcess>();
    std::vector<std::string> args = {"--port",  std::to_string(port > 0 ? port : server_.port()),
                                     "--gid",   std::to_string(gid),
                                     "--room",  "1001",
                                     "--nick",  nick,
                                     "--level", "500",
                                     "--audio", "1"};
    for (std::string a : clientArgs_) {
        // "{nick}" in an argument stands for the client's nickname.
        for (auto at = a.find("{nick}"); at != std::string::npos; at = a.find("{nick}")) {
            // 6 is the length of "{nick}". The search begins again at the front after each
            // replacement, so a nickname must not contain the placeholder itself.
            a.replace(at, 6, nick);
        }
        args.push_back(a);
    }
    // A client that fails to start is noticed in setUp, where its LOGGED_IN line does not come.
    c->start(args);
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");
    clients_.push_back(std::move(c));
    return *clients_.back();
}

// Returns false at the first step that fails. What was started by then keeps running until
// tearDown.
bool VoiceRoom::setUp(std::string* why, const std::vector<std::string>& clientArgs) {
    clientArgs_ = clientArgs;
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        *why = "parla-roomd or parla-client is not part of this build";
        return false;
    }
    // One channel of the probe each; no remixing, so neither leaks into the other.
    auto half = [](const char* name, const char* channel) {
        // micA becomes the left and spkB the right channel of probe. A single stereo capture of
        // probe therefore holds what alice's microphone gets and what bob plays, with no clock
        // difference between them.
        return std::string("module-remap-sink sink_name=") + name +
               " master=probe channels=1 channel_map=mono master_channel_map=" + channel +
               " remix=no";
    };
    if (!pulse_.start({"probe", "spkA", "spkC", "quiet"}, why,
                      {half("micA", "front-left"), half("spkB", "front-right")})) {
        return false;
    }
    // Low latency: a null sink sleeps for the lowest latency its streams
    // ask, and a new stream waits that long before it is served.
    const char* sinks[] = {"probe", "spkA", "spkC", "quiet", "micA", "spkB"};
    // The remap sinks already have streams of their own, so the wait below is for six more than
    // now and not for a fixed number.
    const int before = sinkInputs();
    for (const char* sink : sinks) {
        busy_.push_back(spawnQuiet({"pacat", "--playback", "--raw", "--format=s16le",
                                    "--rate=16000", "--channels=1", "--latency-msec=10",
                                    std::string("--device=") + sink, "/dev/zero"}));
    }
    // Playing before the first client opens its device.
    const int wanted = before + static_cast<int>(std::size(sinks));
    if (!eventually([&] { return sinkInputs() >= wanted; }, 10000)) {
        *why = "the silence players did not start";
        return false;
    }
    // Levels come from the claims: this test has no web back end.
    if (!server_.start({"trust-claimed-level = true"})) {
        *why = "parla-roomd did not start";
        return false;
    }
    // The order alice, bob, carol fixes the indices 0, 1 and 2, which unmuteC and the callers of
    // voiceStats rely on.
    ClientProcess& a = client("alice", 10001, "spkA", "micA.monitor");
    // Only bob goes through the relay, so loss and jitter touch one listener while alice and carol
    // stay connected directly.
    if (relayed_) {
        relay_ = std::make_unique<LossyRelay>(server_.port(), relayLoss_, 1, 0, relayJitterMs_);
        if (relay_->port() == 0) {
            *why = "the relay did not start";
            return false;
        }
    }
    ClientProcess& b = client("bob", 10002, "spkB", "quiet.monitor", relay_ ? relay_->port() : 0);
    ClientProcess& c = client("carol", 10003, "spkC", "quiet.monitor");
    int sids[3] = {};
    ClientProcess* all[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        const auto line = all[i]->waitLine({"LOGGED_IN"});
        if (!line) {
            *why = "a client did not log in";
            return false;
        }
        sids[i] = field(*line, "sid");
    }
    // The mute is confirmed before alice asks for the mic, so that nothing she says can reach
    // carol's speaker first.
    c.send("mute 1 1");
    if (!c.waitLine({"OK mute 1"})) {
        *why = "mute was not taken";
        return false;
    }
    a.send("queue");
    // The trailing space ends the number: without it "sid=12" would also be found in "sid=123".
    const std::string holder = "sid=" + std::to_string(sids[0]) + " ";
    for (ClientProcess* p : {&b, &c}) {
        if (!p->waitLine({"TOKEN_STATUS", holder, "token=1", "status=1"})) {
            *why = "A did not get mic 1";
            return false;
        }
    }
    return true;
}

// Records for the given seconds and plays the signal into micA at each offset. sox must be
// recording before the first playback, or the start would be cut off. The capture has three
// channels: the two of mon_probe, then mon_spkC.
bool VoiceRoom::record(const std::vector<std::int16_t>& signal, double seconds,
                       const std::vector<int>& playOffsetsMs, std::string* why,
                       const std::function<void()>& started, int settleMs) {
    const std::string wav = pulse_.dir() + "/signal.wav";
    const std::string raw = pulse_.dir() + "/heard.raw";
    if (!writeStereoWav(wav, signal)) {
        *why = "cannot write the signal";
        return false;
    }
    char length[32];
    // The settling time is added to the length because it is cut off again later: 4 seconds with
    // 500 ms give "4.500".
    std::snprintf(length, sizeof length, "%.3f", seconds + settleMs / 1000.0);
    // clang-format off
    const pid_t sox = spawnQuiet({"sox", "-q", "-M",
                                  "-t", "alsa", "-r", "16000", "-c", "2", "mon_probe",
                                  "-t", "alsa", "-r", "16000", "-c", "1", "mon_spkC",
                                  "-t", "raw", "-r", "16000", "-e", "signed", "-b", "16", "-c", "3",
                                  raw, "trim", "0", length});
    // clang-format on
    if (sox <= 0) {
        *why = "sox did not start";
        return false;
    }
    if (!eventually(
            [&] {
                std::error_code ec;
                // For a file that does not exist yet file_size returns the largest possible
                // number, so the error code has to be checked as well.
                return std::filesystem::file_size(raw, ec) > 0 && !ec;
            },
            10000)) {
        waitChild(sox, 0);
        *why = "sox records nothing";
        return false;
    }
    std::size_t skipFrames = 0;
    if (settleMs > 0) {
        platform::sleepMs(settleMs);
        std::error_code ec;
        // A frame is three channels of two bytes, 6 bytes in all. What sox wrote while settling is
        // counted here and left out of the result: 96000 bytes are 16000 frames.
        skipFrames = static_cast<std::size_t>(std::filesystem::file_size(raw, ec) / 6);
    }
    // Runs after the settling and before the time origin is taken, so however long it takes, the
    // offsets do not shift.
    if (started) {
        started();
    }
    const std::int64_t t0 = platform::steadyClock().nowMs();
    std::vector<pid_t> players;
    for (int offset : playOffsetsMs) {
        // Each offset counts from t0 and not from the player before, so the time a spawn takes
        // does not add up. The offsets must ascend, since the list is worked through in order.
        platform::sleepMs(t0 + offset - platform::steadyClock().nowMs());
        players.push_back(spawnQuiet({"paplay", "--device=micA", wav}));
    }
    // sox stops by itself at the trim length; the extra 15 seconds are a margin before it is
    // killed.
    const int soxResult = waitChild(sox, static_cast<int>(seconds * 1000) + 15000);
    for (pid_t p : players) {
        waitChild(p, 10000);
    }
    if (soxResult != 0) {
        *why = "sox failed";
        return false;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::size_t all = bytes.size() / 6;
    // If the settling part is as long as the file or longer, nothing is left and the function
    // returns false instead of wrapping below zero.
    const std::size_t frames = all > skipFrames ? all - skipFrames : 0;
    for (auto& ch : channels_) {
        ch.assign(frames, 0);
    }
    for (std::size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            std::int16_t v;
            // Copied bytewise, since a char buffer need not be aligned for 16-bit reads.
            std::memcpy(&v, bytes.data() + (skipFrames + i) * 6 + ch * 2, 2);
            channels_[ch][i] = v;
        }
    }
    return frames > 0;
}

// User plus system time the process has used so far; 0 if it is gone. Two calls and their
// difference give the load over a stretch of time.
double VoiceRoom::cpuSeconds(pid_t pid) const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // counting starts after the last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // The first field after the name is number 3; user time is field 14 and system time field 15,
    // both in clock ticks. At 100 ticks per second, 250 + 50 make 3 seconds.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::atof(f.c_str());
        } else if (i == 15) {
            stime = std::atof(f.c_str());
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool VoiceRoom::unmuteC() {
    // Muting and unmuting are confirmed with the same words, and setUp has left one such line, so
    // only a higher count proves the new answer.
    const std::size_t before = clients_[2]->countLines({"OK mute 1"});
    clients_[2]->send("mute 1 0");
    return eventually([&] { return clients_[2]->countLines({"OK mute 1"}) > before; });
}

// Asks client i for its counters and returns the newest line, or an empty string if no answer
// comes. Lines of earlier calls stay in the list, hence the count before and the search for the
// last one.
std::string VoiceRoom::voiceStats(int i) {
    ClientProcess& c = *clients_[i];
    const std::size_t before = c.countLines({"VOICE_STATS"});
    c.send("voicestats");
    if (!eventually([&] { return c.countLines({"VOICE_STATS"}) > before; })) {
        return {};
    }
    std::string last;
    for (const std::string& line : c.lines()) {
        if (line.find("VOICE_STATS") != std::string::npos) {
            last = line;
        }
    }
    return last;
}

void VoiceRoom::tearDown() {
    // The clients leave while the server still runs; the relay goes only after both of its ends.
    for (auto& c : clients_) {
        c->quit();
    }
    clients_.clear();
    server_.stop();
    relay_.reset();
    for (pid_t p : busy_) {
        // A player that did not start is stored as -1, and kill with -1 would signal each process
        // this user may reach. The others read /dev/zero without end and stop only when told to.
        if (p > 0) {
            ::kill(p, SIGTERM);
            waitChild(p, 5000);
        }
    }
    busy_.clear();
    // The folder holds signal.wav and heard.raw, which help after a failed run. The wish to keep
    // it must be known before the sound server is stopped.
    if (std::getenv("VIEWLIB_KEEP_VOICE") != nullptr) {
        pulse_.keepFolder();
    }
    pulse_.stop();
}

}  // namespace parla::viewlib::test
