// Sound devices against a private PulseAudio daemon with null sinks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/SingleWaveOut.h"
#include "media/audio/SoundBackend.h"
#include "media/audio/WaveDevice.h"
#include "media/tests/PulseEnvironment.h"
#include "media/tests/TestSignal.h"
#include "platform/Clock.h"

namespace parla::media::test {

namespace {

auto* const pulse =
    static_cast<PulseEnvironment*>(::testing::AddGlobalTestEnvironment(new PulseEnvironment));

constexpr int kRate = 16000;

bool pollUntil(const std::function<bool()>& done, int timeoutMs = 15000) {
    const auto deadline = platform::steadyClock().nowMs() + timeoutMs;
    while (!done()) {
        if (platform::steadyClock().nowMs() > deadline) {
            return false;
        }
        platform::sleepMs(10);
    }
    return true;
}

std::string tempFile(const std::string& name) {
    return pulse->dir() + "/" + name;
}

void writeRaw(const std::string& path, const std::vector<int16_t>& samples) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * 2));
}

std::vector<int16_t> readRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Plays a mono tone into the microphone sink.
class MicrophoneFeed {
  public:
    // pulseMs > 0: the tone sounds for pulseMs, then pauses as long, like syllables.
    MicrophoneFeed(double hz, double amplitude, double seconds, int pulseMs = 0) {
        const std::string path = tempFile("mic-" + std::to_string(static_cast<int>(hz)) + ".raw");
        auto samples = tone(kRate, 1, hz, amplitude, static_cast<int>(kRate * seconds));
        if (pulseMs > 0) {
            const std::size_t pulse = kRate * pulseMs / 1000;
            for (std::size_t i = 0; i < samples.size(); ++i) {
                if ((i / pulse) % 2 == 1) {
                    samples[i] = 0;
                }
            }
        }
        writeRaw(path, samples);
        EXPECT_TRUE(player_.start({"pacat", "-p", "--raw", "-d", "micsrc", "--format=s16le",
                                   "--rate=16000", "--channels=1"},
                                  path));
    }

  private:
    Child player_;
};

// Records the speaker sink's monitor, mono 16 kHz.
class SpeakerRecorder {
  public:
    SpeakerRecorder() : path_(tempFile("speaker.raw")) {
        EXPECT_TRUE(recorder_.start({"parec", "--raw", "-d", "spk.monitor", "--format=s16le",
                                     "--rate=16000", "--channels=1", "--latency-msec=20"},
                                    "", path_));
        // The stream runs once the first bytes arrive.
        EXPECT_TRUE(pollUntil([&] {
            std::error_code ec;
            return std::filesystem::file_size(path_, ec) > 0;
        }));
    }
    std::vector<int16_t> stop() {
        recorder_.stop();
        return readRaw(path_);
    }
    // What has been recorded so far.
    std::vector<int16_t> sofar() const { return readRaw(path_); }

  private:
    std::string path_;
    Child recorder_;
};

// The samples of the loud part: every 20 ms window above the threshold, in order.
std::vector<int16_t> loudPart(const std::vector<int16_t>& mono, double threshold = 500) {
    std::vector<int16_t> out;
    const int window = kRate / 50;
    for (std::size_t pos = 0; pos + window <= mono.size(); pos += window) {
        std::vector<double> w(mono.begin() + pos, mono.begin() + pos + window);
        if (rms(w) > threshold) {
            out.insert(out.end(), mono.begin() + pos, mono.begin() + pos + window);
        }
    }
    return out;
}

// The left channel of interleaved stereo as samples.
std::vector<int16_t> channel16(const std::vector<int16_t>& stereo) {
    std::vector<int16_t> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = stereo[2 * i];
    }
    return out;
}

// Waits until the recording holds at least seconds of sound.
bool waitForSound(const SpeakerRecorder& recorder, double seconds) {
    return pollUntil(
        [&] {
            return loudPart(recorder.sofar()).size() >= static_cast<std::size_t>(kRate * seconds);
        },
        20000);
}

void expectTone(const std::vector<int16_t>& mono, double hz, double amplitude, double minSeconds) {
    const auto loud = loudPart(mono);
    ASSERT_GE(loud.size(), static_cast<std::size_t>(kRate * minSeconds))
        << "too little sound: " << loud.size() << " samples of " << mono.size();
    const auto x = channel(loud, 1, 0);
    EXPECT_NEAR(medianWindowHz(x, kRate, kRate / 10), hz, hz * 0.02);
    EXPECT_NEAR(decibels(rms(x) / (amplitude / std::sqrt(2.0))), 0, 2);
}

// --- back ends -----------------------------------------------------------------

// The back ends the device tables run on.
const char* const kBackends[] = {"alsa", "pulse"};

// Forces a back end for the life of a test.
class BackendScope {
  public:
    explicit BackendScope(const char* name) {
        EXPECT_EQ(OsmoSetSetting("SoundBackend", name), 1) << name;
    }
    ~BackendScope() { OsmoSetSetting("SoundBackend", nullptr); }
    BackendScope(const BackendScope&) = delete;
    BackendScope& operator=(const BackendScope&) = delete;
};

// What `pactl ARGS...` prints.
std::string pactl(const std::vector<std::string>& args) {
    const std::string out = tempFile("pactl.txt");
    std::vector<std::string> argv = {"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c;
    EXPECT_TRUE(c.start(argv, "", out));
    EXPECT_EQ(c.wait(), 0) << argv[1];
    std::ifstream in(out);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// While a device is open: the sound server sees its stream come from the
// back end asked for (libpulse names the client "Parla", ALSA's pulse plugin
// "ALSA plug-in [PROGRAM]"), and from no other.
void expectClientOf(const std::string& backend) {
    const std::string clients = pactl({"list", "clients"});
    const bool viaPulse = clients.find("application.name = \"Parla\"") != std::string::npos;
    const bool viaAlsa = clients.find("application.name = \"ALSA plug-in") != std::string::npos;
    EXPECT_EQ(viaPulse, backend == "pulse") << clients;
    EXPECT_EQ(viaAlsa, backend == "alsa") << clients;
}

// The default sink's (or source's) volume of the server in percent, read with pactl; -1 unknown.
int serverVolumePercent(bool capture) {
    const std::string out = pactl({capture ? "get-source-volume" : "get-sink-volume",
                                   capture ? "@DEFAULT_SOURCE@" : "@DEFAULT_SINK@"});
    const std::size_t at = out.find("front-left: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << out;
        return -1;
    }
    const long raw = std::strtol(out.c_str() + at + 12, nullptr, 10);
    return static_cast<int>((raw * 100 + 32768) / 65536);
}

std::string backendName(const ::testing::TestParamInfo<const char*>& info) {
    return info.param;
}

// Which back end a setting, the environment and the server's presence pick.
TEST(SoundBackend, ChoiceBySettingEnvironmentAndServer) {
    struct Case {
        const char* setting;      // null: not set
        const char* environment;  // PARLA_SOUND_BACKEND; null: unset
        bool serverReachable;
        media::SoundBackend chosen;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, media::SoundBackend::Pulse},
        {nullptr, nullptr, false, media::SoundBackend::Alsa},
        {"auto", "alsa", true, media::SoundBackend::Pulse},
        {"AUTO", nullptr, false, media::SoundBackend::Alsa},
        {"alsa", nullptr, true, media::SoundBackend::Alsa},
        {"pulse", nullptr, false, media::SoundBackend::Pulse},
        {nullptr, "alsa", true, media::SoundBackend::Alsa},
        {nullptr, "Pulse", false, media::SoundBackend::Pulse},
        {nullptr, "auto", false, media::SoundBackend::Alsa},
        {nullptr, "oss", true, media::SoundBackend::Pulse},
        {"alsa", "pulse", true, media::SoundBackend::Alsa},
    };
    const std::string deadServer = "unix:" + tempFile("no-server-here");
    for (const Case& c : cases) {
        const std::string label = std::string(c.setting ? c.setting : "-") + " / " +
                                  (c.environment ? c.environment : "-") +
                                  (c.serverReachable ? " / server" : " / no server");
        ASSERT_EQ(OsmoSetSetting("SoundBackend", c.setting), 1) << label;
        if (c.environment != nullptr) {
            setenv("PARLA_SOUND_BACKEND", c.environment, 1);
        }
        if (!c.serverReachable) {
            setenv("PULSE_SERVER", deadServer.c_str(), 1);
        }
        EXPECT_EQ(media::chooseSoundBackend(), c.chosen) << label;
        unsetenv("PARLA_SOUND_BACKEND");
        unsetenv("PULSE_SERVER");
    }
    EXPECT_EQ(OsmoSetSetting("SoundBackend", "oss"), 0) << "an unknown back end is refused";
    EXPECT_EQ(OsmoSetSetting("SoundBackend", nullptr), 1);
}

// Forced onto the sound server while none runs, a device does not open (and
// does not fall back to ALSA behind the caller's back).
TEST(SoundBackend, ForcedServerBackendWithoutServerFailsToOpen) {
    BackendScope scope("pulse");
    setenv("PULSE_SERVER", ("unix:" + tempFile("no-server-here")).c_str(), 1);
    const WAVEFORMATEX f = pcm(kRate, 2);
    media::SingleWaveOut w;
    EXPECT_EQ(w.initialize(&f, sizeof f, 0, 2560, 4), 0);
    OsmoHandle a = OsmoCreateAudio();
    EXPECT_EQ(OsmoAudioStartCapture(a, 0, 0, nullptr, &f, 2560, nullptr), -1);
    OsmoHandle d = OsmoCreateDSOut();
    EXPECT_EQ(OsmoInitialDSOut(d, nullptr, &f, 0, 4), 0);
    unsetenv("PULSE_SERVER");
    OsmoDestroyDSOut(d);
    OsmoDestroyAudio(a);
}

// --- capture -------------------------------------------------------------------

struct Captured {
    std::mutex mutex;
    std::vector<int16_t> samples;
    std::vector<int> sizes;
    std::vector<double> times;
    std::size_t bytes() {
        std::lock_guard lock(mutex);
        return samples.size() * 2;
    }
    static void callback(double seconds, const void* pcm, int32_t bytes, void* user) {
        auto* self = static_cast<Captured*>(user);
        std::lock_guard lock(self->mutex);
        const auto* s = static_cast<const int16_t*>(pcm);
        self->samples.insert(self->samples.end(), s, s + bytes / 2);
        self->sizes.push_back(bytes);
        self->times.push_back(seconds);
    }
};

class CaptureOn : public ::testing::TestWithParam<const char*> {};

TEST_P(CaptureOn, HearsTheToneFedToTheMicrophone) {
    BackendScope backend(GetParam());
    OsmoHandle a = OsmoCreateAudio();
    char16_t name[256] = {};
    int32_t count = 0;
    EXPECT_EQ(OsmoRefreshAudioDeviceList(a, name, &count, 0), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(std::u16string(name), u"Default wave in device");
    EXPECT_EQ(OsmoSelectAudioDevice(a, 1), 0);
    EXPECT_EQ(OsmoSelectAudioDevice(a, 0), 1);
    EXPECT_EQ(OsmoAudioDeviceGetVolume(a), 0) << "no mixer before capture";
    EXPECT_EQ(OsmoAudioDeviceSetVolume(a, 50), 0);

    MicrophoneFeed feed(1000, 8000, 6);
    Captured captured;
    const WAVEFORMATEX f = pcm(kRate, 2);
    ASSERT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, &f, 2562, &captured), 1);
    ASSERT_TRUE(pollUntil([&] { return captured.bytes() >= 64000u * 3; }));
    expectClientOf(GetParam());

    EXPECT_EQ(OsmoAudioDeviceSetVolume(a, 40), 1);
    EXPECT_NEAR(OsmoAudioDeviceGetVolume(a), 40, 1);
    EXPECT_NEAR(serverVolumePercent(true), 40, 1) << "the default source's volume";
    EXPECT_EQ(OsmoAudioDeviceSetVolume(a, 100), 1);
    EXPECT_EQ(OsmoAudioDeviceGetVolume(a), 100);
    EXPECT_EQ(OsmoAudioStopCapture(a), 1);
    EXPECT_EQ(OsmoAudioStopCapture(a), 1) << "stopping again is harmless";

    std::lock_guard lock(captured.mutex);
    for (int size : captured.sizes) {
        ASSERT_EQ(size, 2560) << "16-bit buffers are cut to a multiple of 4";
    }
    for (std::size_t i = 1; i < captured.times.size(); ++i) {
        ASSERT_GE(captured.times[i], captured.times[i - 1]);
    }
    // The last second and a half, each channel.
    std::vector<int16_t> tail(captured.samples.end() - kRate * 3, captured.samples.end());
    for (int c = 0; c < 2; ++c) {
        const auto x = channel(tail, 2, c);
        EXPECT_NEAR(zeroCrossingHz(x, kRate), 1000, 20) << "channel " << c;
        EXPECT_NEAR(decibels(rms(x) / (8000 / std::sqrt(2.0))), 0, 2) << "channel " << c;
    }
    OsmoDestroyAudio(a);
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureOn, ::testing::ValuesIn(kBackends), backendName);

TEST(AudioCapture, EightBitBuffersKeepTheirSizeAndBadStartsFail) {
    OsmoHandle a = OsmoCreateAudio();
    Captured captured;
    WAVEFORMATEX f = pcm(8000, 1, 8);
    EXPECT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, nullptr, 2562, &captured), 0);
    EXPECT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, &f, 0, &captured), 0);
    WAVEFORMATEX notPcm = f;
    notPcm.wFormatTag = 2;
    EXPECT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, &notPcm, 2562, &captured), 0);
    const WAVEFORMATEX stereo8 = pcm(8000, 2, 8);
    EXPECT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, &stereo8, 1, &captured), 0)
        << "less than one sample frame";
    ASSERT_EQ(OsmoAudioStartCapture(a, 0, 0, Captured::callback, &f, 2562, &captured), 1);
    ASSERT_TRUE(pollUntil([&] {
        std::lock_guard lock(captured.mutex);
        return captured.sizes.size() >= 2;
    }));
    OsmoDestroyAudio(a);  // destroying a capturing object stops it first
    std::lock_guard lock(captured.mutex);
    EXPECT_EQ(captured.sizes[0], 2562);
}

// --- playout -------------------------------------------------------------------

TEST(SingleWaveOut, BufferRules) {
    media::SingleWaveOut w;
    const WAVEFORMATEX f = pcm(kRate, 2);
    EXPECT_EQ(w.playData("x", 1), -1) << "not open";
    EXPECT_EQ(w.initialize(&f, sizeof f, 1, 2560, 4), 0) << "only device 0";
    EXPECT_EQ(w.initialize(nullptr, sizeof f, 0, 2560, 4), 0);
    EXPECT_EQ(w.initialize(&f, sizeof f, 0, 0, 4), 0);
    EXPECT_EQ(w.initialize(&f, sizeof f, 0, 2560, 0), 0);
    ASSERT_EQ(w.initialize(&f, sizeof f, 0, 2560, 6), 1);
    EXPECT_EQ(w.bufferCount(), 4) << "at most four buffers";
    EXPECT_EQ(w.playData(nullptr, 0), 1) << "nothing to play is success";
    ASSERT_EQ(w.initialize(&f, sizeof f, 0, 2560, 2), 1) << "initialising again closes first";
    EXPECT_EQ(w.bufferCount(), 2);
    EXPECT_EQ(w.close(), 1);
    EXPECT_EQ(w.playData("x", 1), -1);
}

TEST(SingleWaveOut, PlaysOnlyOneBufferOfLongData) {
    SpeakerRecorder recorder;
    OsmoHandle w = OsmoCreateSingleWaveOut();
    const WAVEFORMATEX f = pcm(kRate, 2);
    ASSERT_EQ(OsmoInitializeSingleWaveOut(w, &f, sizeof f, 0, 6400, 4), 1);
    const auto burst = tone(kRate, 2, 700, 8000, kRate);  // one second offered
    EXPECT_EQ(OsmoSingleWaveOutPlayData(w, burst.data(), static_cast<int32_t>(burst.size() * 2)),
              1);
    EXPECT_TRUE(waitForSound(recorder, 0.06));
    platform::sleepMs(500);  // anything beyond the one buffer would follow at once
    OsmoDestroySingleWaveOut(w);
    const auto loud = loudPart(recorder.stop());
    EXPECT_GE(loud.size(), static_cast<std::size_t>(kRate * 0.06));
    EXPECT_LE(loud.size(), static_cast<std::size_t>(kRate * 0.2)) << "6400 bytes are 100 ms";
}

TEST(WaveOutAndDSOut, RingsHoldTwoBytesLessThanTheirSize) {
    const WAVEFORMATEX f = pcm(kRate, 2);
    std::vector<uint8_t> data(5000, 0);

    OsmoHandle w = OsmoCreateWaveOut();
    EXPECT_EQ(OsmoGetWaveOutChannel(w, 4000), -1) << "not open";
    EXPECT_EQ(OsmoWaveOutPlayData(w, 0, data.data(), 10), -1);
    EXPECT_EQ(OsmoInitializeWaveOut(w, &f, sizeof f, 0, 2, 2560, 0), 0) << "n must be positive";
    ASSERT_EQ(OsmoInitializeWaveOut(w, &f, sizeof f, 0, 2, 2560, 1), 1);
    const int ch = OsmoGetWaveOutChannel(w, 4000);
    ASSERT_EQ(ch, 0);
    EXPECT_EQ(OsmoGetWaveOutChannel(w, 4000), 1);
    EXPECT_EQ(OsmoGetWaveOutChannel(w, 4000), -1) << "two channels only";
    EXPECT_EQ(OsmoWaveOutPlayData(w, ch, data.data(), 5000), 3998);
    EXPECT_EQ(OsmoWaveOutPlayData(w, 2, data.data(), 10), -1);
    OsmoFreeWaveOutChannel(w, 1);
    EXPECT_EQ(OsmoWaveOutPlayData(w, 1, data.data(), 10), -1) << "freed";
    EXPECT_EQ(OsmoGetWaveOutChannel(w, 4000), 1) << "free again";
    OsmoDestroyWaveOut(w);

    OsmoHandle d = OsmoCreateDSOut();
    EXPECT_EQ(OsmoGetDSChannel(d, 8000, 4000, &f, 0), -2) << "not initialised";
    EXPECT_EQ(OsmoInitialDSOut(d, nullptr, nullptr, 0, 0), 0) << "no channels";
    ASSERT_EQ(OsmoInitialDSOut(d, nullptr, &f, 0, 1), 1);
    EXPECT_EQ(OsmoGetDSChannel(d, 8000, 4000, nullptr, 0), -1);
    EXPECT_EQ(OsmoGetDSChannel(d, 0, 4000, &f, 0), -1);
    const int dc = OsmoGetDSChannel(d, 8000, 4000, &f, 0);
    ASSERT_EQ(dc, 0);
    EXPECT_EQ(OsmoGetDSChannel(d, 8000, 4000, &f, 0), -3) << "all channels busy";
    EXPECT_EQ(OsmoDSPlayBackData(d, dc, data.data(), 5000), 3998);
    EXPECT_EQ(OsmoDSPlayBackData(d, 1, data.data(), 10), -1);
    EXPECT_EQ(OsmoCloseDSChannel(d, dc), 1);
    EXPECT_EQ(OsmoDSPlayBackData(d, dc, data.data(), 10), -1) << "closed";
    EXPECT_EQ(OsmoGetDSChannel(d, 8000, 4000, &f, 0), 0) << "the timer freed it";
    EXPECT_EQ(OsmoFreeDSOut(d), 1);
    OsmoDestroyDSOut(d);
}

// The sound server stops for 300 ms while blocks keep coming every 40 ms, as
// the playback turn gives them. With the play-out ceiling the device holds no
// lasting backlog: within two seconds its delay is back below the ceiling.
// Without it (the ceiling "0") the backlog stays: the stall did build one.
// Through ALSA's pulse plugin, whose catching up after a stall builds the
// backlog the ceiling must drain.
TEST(SingleWaveOut, AStallOfTheSoundServerLeavesNoLastingBacklog) {
    BackendScope alsa("alsa");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    ASSERT_NE(runtime, nullptr);
    std::ifstream pidFile(std::string(runtime) + "/pulse/pid");
    pid_t daemon = 0;
    ASSERT_TRUE(pidFile >> daemon) << "no pid of the sound server";
    // The sink kept busy by another stream, as a desktop's is: an idle null
    // sink sleeps up to two seconds before it serves a stream that starts
    // (again, after an underrun).
    Child busy;
    ASSERT_TRUE(busy.start({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                            "--channels=1", "--latency-msec=10", "--device=spk", "/dev/zero"}));
    const WAVEFORMATEX f = pcm(kRate, 2);
    const auto block = tone(kRate, 2, 500, 6000, 640);
    constexpr int kCeilingMs = 50;
    auto lowestDelayAfterStall = [&](const char* ceiling, bool untilBacklog) {
        EXPECT_EQ(OsmoSetSetting("PlayoutCeilingMs", ceiling), 1);
        media::SingleWaveOut w;
        EXPECT_EQ(w.initialize(&f, sizeof f, 0, 2560, 4), 1);
        OsmoSetSetting("PlayoutCeilingMs", nullptr);
        std::int64_t next = platform::steadyClock().nowMs();
        auto playBlock = [&] {
            platform::sleepMs(static_cast<int>(next - platform::steadyClock().nowMs()));
            next += 40;
            w.playData(block.data(), 2560);
        };
        // A new stream may stand still for a while before it sounds.
        int sounding = 0;
        for (int i = 0; i < 200 && sounding < 12; ++i) {
            playBlock();
            sounding = w.deviceDelayMs() > 0 ? sounding + 1 : 0;
        }
        EXPECT_GE(sounding, 12) << "the device never sounded";
        // Whether a stop leaves a backlog depends on how the server catches
        // up afterwards (it may also run the stream dry): without the ceiling
        // the stall is repeated, at most three times, until one does.
        int lowest = 0;
        for (int stall = 0; stall < 3; ++stall) {
            EXPECT_EQ(kill(daemon, SIGSTOP), 0);
            platform::sleepMs(300);
            kill(daemon, SIGCONT);
            next = platform::steadyClock().nowMs();
            std::vector<int> delays;  // one a block, from the stall's end on
            for (int i = 0; i < 50; ++i) {
                playBlock();
                delays.push_back(w.deviceDelayMs());
            }
            // From 1.5 to 2 s after the stall, at each block.
            const int tail = *std::min_element(delays.begin() + 37, delays.end());
            lowest = std::max(lowest, tail);
            if (untilBacklog && tail > kCeilingMs) {
                break;
            }
        }
        return lowest;
    };
    const int without = lowestDelayAfterStall("0", true);
    const int with = lowestDelayAfterStall(std::to_string(kCeilingMs).c_str(), false);
    std::printf(
        "device delay 1.5-2 s after a 300 ms stall: %d ms without the ceiling, at most %d ms "
        "with it\n",
        without, with);
    EXPECT_GT(without, kCeilingMs) << "no stall left a backlog to drain";
    EXPECT_LE(with, kCeilingMs) << "a backlog stayed after a stall";
}

// The largest step between neighbouring samples inside steady sound: 5 ms
// windows at 0.8 to 1.25 of the level given, whose neighbours are as well.
// A gap (an underrun) falls outside; a hard cut in the tone does not.
int largestSteadyStep(const std::vector<int16_t>& mono, double level) {
    constexpr std::size_t kWindow = kRate / 200;
    const std::size_t windows = mono.size() / kWindow;
    std::vector<bool> steady(windows);
    for (std::size_t w = 0; w < windows; ++w) {
        const std::vector<double> x(mono.begin() + w * kWindow, mono.begin() + (w + 1) * kWindow);
        const double r = rms(x);
        steady[w] = r > 0.8 * level && r < 1.25 * level;
    }
    int largest = 0;
    for (std::size_t w = 1; w + 1 < windows; ++w) {
        if (!steady[w - 1] || !steady[w] || !steady[w + 1]) {
            continue;
        }
        for (std::size_t i = w * kWindow; i < (w + 1) * kWindow; ++i) {
            largest = std::max(largest, std::abs(mono[i] - mono[i - 1]));
        }
    }
    return largest;
}

// A standing queue in the device (a block more than the turn gives, on top
// of whatever the stream's start left) is cut down to the target: the cut
// waits for a quiet block, and in a tone without pauses it comes after the
// longest wait, inside the sound. The crossfade makes it no click: inside
// the steady tone no step between samples is much larger than the tone's own.
TEST(SingleWaveOut, TheTargetTrimCutsAStandingQueueWithoutAClick) {
    constexpr int kTargetMs = 12;
    constexpr int kAmplitude = 8000;
    // Not a whole number of periods in a block: a block left out jumps in phase.
    constexpr double kHz = 470;
    Child busy;
    ASSERT_TRUE(busy.start({"pacat", "--playback", "--raw", "--format=s16le", "--rate=16000",
                            "--channels=1", "--latency-msec=10", "--device=spk", "/dev/zero"}));
    SpeakerRecorder recorder;
    const WAVEFORMATEX f = pcm(kRate, 2);
    // A ceiling far above the queue: only the target trim acts.
    ASSERT_EQ(OsmoSetSetting("PlayoutCeilingMs", "300"), 1);
    ASSERT_EQ(OsmoSetSetting("PlayoutTargetMs", std::to_string(kTargetMs).c_str()), 1);
    media::SingleWaveOut w;
    ASSERT_EQ(w.initialize(&f, sizeof f, 0, 2560, 4), 1);
    OsmoSetSetting("PlayoutCeilingMs", nullptr);
    OsmoSetSetting("PlayoutTargetMs", nullptr);
    int sent = 0;  // frames of the tone sent so far
    std::int64_t next = platform::steadyClock().nowMs();
    auto playBlock = [&](bool onTurn) {
        if (onTurn) {
            platform::sleepMs(static_cast<int>(next - platform::steadyClock().nowMs()));
            next += 40;
        }
        const auto block = tone(kRate, 2, kHz, kAmplitude, 640, sent);
        if (w.playData(block.data(), 2560) == 1) {
            sent += 640;
        }
        return w.deviceDelayMs();
    };
    int sounding = 0;
    for (int i = 0; i < 200 && sounding < 12; ++i) {
        sounding = playBlock(true) > 0 ? sounding + 1 : 0;
    }
    ASSERT_GE(sounding, 12) << "the device never sounded";
    playBlock(false);  // one more than the turn gives: a standing queue
    auto lowest = [&](int blocks) {
        int least = INT_MAX;
        for (int i = 0; i < blocks; ++i) {
            least = std::min(least, playBlock(true));
        }
        return least;
    };
    const int before = lowest(20);
    const int cutsBefore = w.shortenedBuffers() + w.droppedBuffers();
    // One window, the longest wait for a pause, and a little more.
    for (int i = 0; i < 175 && w.shortenedBuffers() + w.droppedBuffers() == cutsBefore; ++i) {
        playBlock(true);
    }
    const int cuts = w.shortenedBuffers() + w.droppedBuffers() - cutsBefore;
    // The standing queue over the second from the cut on (a later underrun,
    // and the silence it brings, cannot raise its least).
    const int after = lowest(25);
    const int underruns = w.underruns();
    w.close();
    const auto heard = recorder.stop();
    const auto own = tone(kRate, 1, kHz, kAmplitude, kRate / 10);
    int toneStep = 0;
    for (std::size_t i = 1; i < own.size(); ++i) {
        toneStep = std::max(toneStep, std::abs(own[i] - own[i - 1]));
    }
    const int step = largestSteadyStep(heard, kAmplitude / std::sqrt(2.0));
    std::printf(
        "standing queue: least delay %d ms before the trim, %d ms after (target %d); %d cuts, "
        "%d shortened, %d handed back, %d underruns; largest step %d in the tone (its own %d)\n",
        before, after, kTargetMs, cuts, w.shortenedBuffers(), w.droppedBuffers(), underruns, step,
        toneStep);
    EXPECT_GT(before, kTargetMs + media::WaveDevice::kTargetSlackMs + 10)
        << "no standing queue to cut";
    EXPECT_GE(cuts, 1) << "the standing queue was never cut";
    EXPECT_LE(after, kTargetMs + media::WaveDevice::kTargetSlackMs + 10)
        << "the device still holds a standing queue";
    EXPECT_GT(step, 0) << "no steady tone was heard";
    EXPECT_LE(step, toneStep * 3 / 2) << "the cut is a click";
}

enum class Kind { Single, Mixing, Streaming };

class PlayoutTest : public ::testing::TestWithParam<std::tuple<Kind, const char*>> {
  protected:
    Kind kind() const { return std::get<0>(GetParam()); }
    const char* backend() const { return std::get<1>(GetParam()); }
};

// Feeds 1.5 s of tone through one device in 40 ms pieces, as fast as it takes them.
TEST_P(PlayoutTest, ToneComesOutOfTheSpeaker) {
    BackendScope scope(backend());
    const WAVEFORMATEX f = pcm(kRate, 2);
    const auto signal = tone(kRate, 2, 650, 7000, kRate * 3 / 2);
    const int piece = 2560;
    const int total = static_cast<int>(signal.size() * 2);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    SpeakerRecorder recorder;
    OsmoHandle h = nullptr;
    int channel = 0;
    std::function<int(const uint8_t*, int)> play;  // bytes taken
    switch (kind()) {
        case Kind::Single:
            h = OsmoCreateSingleWaveOut();
            ASSERT_EQ(OsmoInitializeSingleWaveOut(h, &f, sizeof f, 0, piece, 4), 1);
            // One block per 40 ms, as the playback turn gives them: above the
            // play-out ceiling a faster producer would lose blocks.
            play = [&, next = platform::steadyClock().nowMs()](const uint8_t* p, int n) mutable {
                if (platform::steadyClock().nowMs() < next) {
                    return 0;
                }
                next += 40;
                return OsmoSingleWaveOutPlayData(h, p, n) == 1 ? n : 0;
            };
            break;
        case Kind::Mixing:
            h = OsmoCreateWaveOut();
            ASSERT_EQ(OsmoInitializeWaveOut(h, &f, sizeof f, 0, 4, piece, 1), 1);
            channel = OsmoGetWaveOutChannel(h, piece * 8);
            ASSERT_GE(channel, 0);
            play = [&](const uint8_t* p, int n) { return OsmoWaveOutPlayData(h, channel, p, n); };
            break;
        case Kind::Streaming:
            h = OsmoCreateDSOut();
            ASSERT_EQ(OsmoSetSetting("DSOutLogPath", tempFile("dsout.log").c_str()), 1);
            ASSERT_EQ(OsmoInitialDSOut(h, nullptr, &f, 0, 4), 1);
            OsmoSetSetting("DSOutLogPath", nullptr);
            channel = OsmoGetDSChannel(h, piece * 4, piece * 4, &f, 0);
            ASSERT_GE(channel, 0);
            play = [&](const uint8_t* p, int n) { return OsmoDSPlayBackData(h, channel, p, n); };
            break;
    }
    int pos = 0;
    ASSERT_TRUE(pollUntil([&] {
        while (pos < total) {
            const int n = std::min(piece, total - pos);
            const int taken = play(bytes + pos, n);
            EXPECT_GE(taken, 0);
            if (taken <= 0) {
                return false;
            }
            pos += taken;
        }
        return true;
    }));
    EXPECT_TRUE(waitForSound(recorder, 1.4)) << "the device plays everything it took";
    expectClientOf(backend());
    switch (kind()) {
        case Kind::Single:
            OsmoDestroySingleWaveOut(h);
            break;
        case Kind::Mixing:
            OsmoDestroyWaveOut(h);
            break;
        case Kind::Streaming: {
            OsmoDestroyDSOut(h);
            std::ifstream log(tempFile("dsout.log"));
            std::string line;
            ASSERT_TRUE(std::getline(log, line)) << "the diagnostic log was written";
            int values[7];
            EXPECT_EQ(std::sscanf(line.c_str(),
                                  "Timer:%d; WriteLen:%d; cpyLen:%d; cpyLen2:%d; WritePos: %d; "
                                  "SafeWritePos:%d; ReadPos:%d;",
                                  &values[0], &values[1], &values[2], &values[3], &values[4],
                                  &values[5], &values[6]),
                      7)
                << line;
            EXPECT_EQ(values[0], 0) << "the log clock starts at the first line";
            break;
        }
    }
    expectTone(recorder.stop(), 650, 7000, 1.4);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlayoutTest,
                         ::testing::Combine(::testing::Values(Kind::Single, Kind::Mixing,
                                                              Kind::Streaming),
                                            ::testing::ValuesIn(kBackends)),
                         [](const auto& info) {
                             const std::string backend = std::get<1>(info.param);
                             switch (std::get<0>(info.param)) {
                                 case Kind::Single:
                                     return "SingleWaveOut_" + backend;
                                 case Kind::Mixing:
                                     return "WaveOut_" + backend;
                                 default:
                                     return "DSOut_" + backend;
                             }
                         });

class VolumeOn : public ::testing::TestWithParam<const char*> {};

TEST_P(VolumeOn, WaveOutAndDuplexMasterVolumeReadBack) {
    BackendScope backend(GetParam());
    OsmoHandle w = OsmoCreateSingleWaveOut();
    EXPECT_EQ(OsmoSingleWaveOutGetVolume(w), 0) << "closed";
    EXPECT_EQ(OsmoSingleWaveOutSetVolume(w, 30), 0);
    const WAVEFORMATEX f = pcm(kRate, 2);
    ASSERT_EQ(OsmoInitializeSingleWaveOut(w, &f, sizeof f, 0, 2560, 4), 1);
    EXPECT_EQ(OsmoSingleWaveOutSetVolume(w, 30), 1);
    EXPECT_NEAR(OsmoWaveOutGetVolume(w), 30, 1) << "one function for both classes";
    EXPECT_NEAR(serverVolumePercent(false), 30, 1) << "the default sink's volume";
    EXPECT_EQ(OsmoWaveOutSetVolume(w, 150), 1);
    EXPECT_EQ(OsmoSingleWaveOutGetVolume(w), 100) << "clamped";

    OsmoHandle d = OsmoCreateDuplexDirectsound();
    EXPECT_EQ(OsmoSetVolumeDuplexDirectsound(d, 2, 60), 1);
    EXPECT_NEAR(OsmoGetVolumeDuplexDirectsound(d, 2), 60, 1);
    EXPECT_NEAR(OsmoSingleWaveOutGetVolume(w), 60, 1) << "the same master volume";
    EXPECT_NEAR(serverVolumePercent(false), 60, 1);
    EXPECT_EQ(OsmoGetVolumeDuplexDirectsound(d, 1), 0);
    EXPECT_EQ(OsmoSetVolumeDuplexDirectsound(d, 1, 10), 1);
    EXPECT_EQ(OsmoGetVolumeDuplexDirectsound(d, 7), 7);
    EXPECT_EQ(OsmoSetVolumeDuplexDirectsound(d, 7, 10), 7);
    EXPECT_EQ(OsmoSetDeviceDuplexDirectsound(d, 1, 2), 1);
    EXPECT_EQ(OsmoSetVolumeDuplexDirectsound(d, 2, 100), 1);
    OsmoDestroyDuplexDirectsound(d);
    OsmoDestroySingleWaveOut(w);
}

INSTANTIATE_TEST_SUITE_P(Backends, VolumeOn, ::testing::ValuesIn(kBackends), backendName);

// --- full duplex ----------------------------------------------------------------

struct DuplexRun {
    std::mutex mutex;
    std::vector<int16_t> captured;  // guarded by mutex
    std::mt19937 random{7};
    int syllable = 0;  // render thread only
    double gain = 0;   // render thread only
    std::atomic<bool> silent{false};

    static void capture(const void* pcm, int32_t bytes, void* user) {
        auto* self = static_cast<DuplexRun*>(user);
        const auto* s = static_cast<const int16_t*>(pcm);
        std::lock_guard lock(self->mutex);
        self->captured.insert(self->captured.end(), s, s + bytes / 2);
    }
    // Speech-like: noise in syllables of changing loudness with short pauses.
    static void render(void* buffer, int32_t bytes, void* user) {
        auto* self = static_cast<DuplexRun*>(user);
        auto* s = static_cast<int16_t*>(buffer);
        if (self->silent.load()) {
            std::memset(buffer, 0, bytes);
            return;
        }
        std::normal_distribution<double> noise(0, 1);
        for (int i = 0; i < bytes / 4; ++i) {
            if (self->syllable-- <= 0) {
                self->syllable = 1600 + static_cast<int>(self->random() % 3200);
                self->gain = (self->random() % 4 == 0) ? 0 : 1500 + self->random() % 3000;
            }
            const auto v = static_cast<int16_t>(
                std::clamp(noise(self->random) * self->gain, -32000.0, 32000.0));
            s[2 * i] = v;
            s[2 * i + 1] = v;
        }
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return captured.size();
    }
};

class DuplexOn : public ::testing::TestWithParam<const char*> {};

TEST_P(DuplexOn, CancelsTheEchoOfWhatItPlays) {
    BackendScope backend(GetParam());
    // The echo path: whatever reaches the speaker comes back into the microphone.
    Child loopback;
    ASSERT_EQ(run({"pactl", "load-module", "module-loopback", "source=spk.monitor", "sink=micsrc",
                   "latency_msec=30", "adjust_time=0"}),
              0);
    // A plain capture hears the echo as it is.
    OsmoHandle plain = OsmoCreateAudio();
    Captured raw;
    const WAVEFORMATEX f = pcm(kRate, 2);

    OsmoHandle d = OsmoCreateDuplexDirectsound();
    EXPECT_EQ(OsmoIsEffectOKDuplexDirectsound(d), 0);
    DuplexRun run;
    ASSERT_EQ(OsmoInitializeDuplexDirectsound(d, &f, nullptr, 1280, 8, DuplexRun::capture, &run,
                                              DuplexRun::render, &run),
              1);
    EXPECT_EQ(OsmoIsEffectOKDuplexDirectsound(d), 1);
    EXPECT_EQ(OsmoInitializeDuplexDirectsound(d, &f, nullptr, 1280, 8, DuplexRun::capture, &run,
                                              DuplexRun::render, &run),
              2);
    ASSERT_EQ(OsmoAudioStartCapture(plain, 0, 0, Captured::callback, &f, 2560, &raw), 1);
    // Ten seconds: the canceller adapts in the first ones, the last three are measured.
    ASSERT_TRUE(
        pollUntil([&] { return run.size() >= static_cast<std::size_t>(kRate * 2 * 10); }, 90000));
    expectClientOf(GetParam());
    const std::size_t tail = kRate * 2 * 3;
    std::vector<int16_t> echoed, cancelled;
    {
        std::lock_guard lockRaw(raw.mutex);
        std::lock_guard lockRun(run.mutex);
        ASSERT_GE(raw.samples.size(), tail);
        echoed.assign(raw.samples.end() - tail, raw.samples.end());
        cancelled.assign(run.captured.end() - tail, run.captured.end());
    }
    // Then a near-end talker alone: the processing lets it through.
    run.silent = true;
    platform::sleepMs(500);
    const std::size_t before = run.size();
    MicrophoneFeed talker(1000, 6000, 4, 300);
    ASSERT_TRUE(pollUntil([&] { return run.size() >= before + kRate * 2 * 3; }, 30000));
    std::vector<int16_t> nearEnd;
    {
        std::lock_guard lockRun(run.mutex);
        nearEnd.assign(run.captured.end() - kRate * 2, run.captured.end());
    }
    OsmoAudioStopCapture(plain);
    EXPECT_EQ(OsmoCloseDuplexDirectsound(d), 1);
    EXPECT_EQ(OsmoIsEffectOKDuplexDirectsound(d), 0);
    OsmoDestroyDuplexDirectsound(d);
    OsmoDestroyAudio(plain);
    ::parla::media::test::run({"pactl", "unload-module", "module-loopback"});

    const auto echo = channel(echoed, 2, 0);
    const auto left = channel(cancelled, 2, 0);
    const double echoRms = rms(echo);
    const double leftRms = std::max(rms(left), 1.0);
    EXPECT_GT(echoRms, 500) << "the echo path carries the rendered sound";
    const double attenuation = decibels(echoRms / leftRms);
    RecordProperty("EchoAttenuationDb", std::to_string(attenuation));
    std::printf("echo %.0f rms, after cancelling %.0f rms: %.1f dB less\n", echoRms, leftRms,
                attenuation);
    EXPECT_GE(attenuation, 10.0);

    const auto talk = channel(loudPart(channel16(nearEnd)), 1, 0);
    EXPECT_NEAR(medianWindowHz(talk, kRate, kRate / 10), 1000, 20);
    EXPECT_NEAR(decibels(rms(talk) / (6000 / std::sqrt(2.0))), 0, 6)
        << "the near-end voice keeps about its level";
}

INSTANTIATE_TEST_SUITE_P(Backends, DuplexOn, ::testing::ValuesIn(kBackends), backendName);

}  // namespace

}  // namespace parla::media::test
