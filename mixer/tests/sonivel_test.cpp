// Runs the library against a real sound server: a PulseAudio daemon with null sinks, started by
// the test in a private runtime directory (testsupport::SoundServer), reached on both back
// ends: through libpulse, and through ALSA's pulse plugin (ALSA's "default" is pointed at it by
// a .asoundrc in a private HOME). PARLA_SOUND_BACKEND picks the back end of each run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mixer/sonivel.h"
#include "testsupport/SoundServer.h"

namespace parla::mixer::test {

namespace {

using Clock = std::chrono::steady_clock;

// A private sound server's folder (testsupport::SoundServer) with its socket named
// outright, and no device choice from outside.
void useOnly(const testsupport::SoundServer& server) {
    setenv("PULSE_SERVER", ("unix:" + server.dir() + "/run/pulse/native").c_str(), 1);
    unsetenv("ALSA_CONFIG_PATH");
    unsetenv("PULSE_SINK");
    unsetenv("PULSE_SOURCE");
}

// The server has a speaker sink "spk" (the default sink) and a sink "micsrc" (its
// monitor is the default source).
bool startServer(testsupport::SoundServer& server, std::string* why) {
    const bool started = server.start({"spk", "micsrc"}, why);
    useOnly(server);
    return started;
}

std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
        }
        pclose(pipe);
    }
    return out;
}

// The raw value of channel "Front Left" of a simple control, read with amixer; -1 if unknown.
long amixerValue(const char* control) {
    const std::string out = runCommand(std::string("amixer -D default sget ") + control);
    for (const char* label : {"Front Left: Playback ", "Front Left: Capture "}) {
        const std::size_t at = out.find(label);
        if (at != std::string::npos) {
            return std::strtol(out.c_str() + at + std::strlen(label), nullptr, 10);
        }
    }
    return -1;
}

void amixerSet(const char* control, long value) {
    runCommand(std::string("amixer -q -D default sset ") + control + " " + std::to_string(value));
}

// The front-left volume in percent of a sink or source, read with pactl; -1 if unknown.
int pactlPercent(const char* what, const char* name) {
    const std::string out = runCommand(std::string("pactl get-") + what + "-volume " + name);
    const std::size_t at = out.find("front-left: ");
    if (at == std::string::npos) {
        return -1;
    }
    const long raw = std::strtol(out.c_str() + at + 12, nullptr, 10);
    return static_cast<int>((raw * 100 + 32768) / 65536);
}

// Waits for a change made by another program to reach the library.
template <typename Get>
int pollVolume(Get get, int wanted) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int volume = get();
    while (volume != wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        volume = get();
    }
    return volume;
}

void expectUninitialised() {
    EXPECT_EQ(GetWaveVolume(), 0);
    EXPECT_EQ(GetMicVolume(), 0);
    EXPECT_EQ(SetWaveAbsVolume(50), 0);
    EXPECT_EQ(SetMicAbsVolume(50), 0);
    EXPECT_EQ(GetMasterVolume(), 0);
    EXPECT_EQ(GetMIDIVolume(), 0);
}

const char* const kBackends[] = {"alsa", "pulse"};

TEST(SonivelWithoutServer, ReportsNoMixerWhenTheSoundServerIsDown) {
    testsupport::SoundServer server("sonivel-test");
    std::string why;
    ASSERT_TRUE(server.prepare(&why)) << why;
    useOnly(server);
    for (const char* backend : {"auto", "alsa", "pulse"}) {
        setenv("PARLA_SOUND_BACKEND", backend, 1);
        EXPECT_EQ(SNDLLInit(), -1) << backend;
        expectUninitialised();
        EXPECT_EQ(SNDLLDeInit(), 0) << backend;
    }
    unsetenv("PARLA_SOUND_BACKEND");
}

class Sonivel : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        server_ = new testsupport::SoundServer("sonivel-test");
        started_ = startServer(*server_, &why_);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        setenv("PARLA_SOUND_BACKEND", GetParam(), 1);
        ASSERT_TRUE(started_) << why_;
        ASSERT_EQ(SNDLLInit(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(SNDLLDeInit(), 0);
        unsetenv("PARLA_SOUND_BACKEND");
    }

    static testsupport::SoundServer* server_;
    static bool started_;
    static std::string why_;
};

testsupport::SoundServer* Sonivel::server_ = nullptr;
bool Sonivel::started_ = false;
std::string Sonivel::why_;

struct Endpoint {
    const char* control;  // ALSA simple control behind it
    int (*set)(int);
    int (*get)();
};
const Endpoint kEndpoints[] = {
    {"Master", SetWaveAbsVolume, GetWaveVolume},
    {"Capture", SetMicAbsVolume, GetMicVolume},
};

TEST_P(Sonivel, SetsAndReadsBackBothVolumes) {
    for (const Endpoint& e : kEndpoints) {
        for (int percent : {0, 1, 10, 25, 33, 50, 67, 99, 100}) {
            EXPECT_EQ(e.set(percent), 1) << e.control << " " << percent;
            EXPECT_EQ(e.get(), percent) << e.control << " " << percent;
        }
        // The control's range is 0..65536: percent * 65536 / 100, rounded down, is written.
        ASSERT_EQ(e.set(50), 1);
        EXPECT_EQ(amixerValue(e.control), 32768) << e.control;
        ASSERT_EQ(e.set(33), 1);
        EXPECT_EQ(amixerValue(e.control), 21626) << e.control;
    }
    // The two volumes are separate.
    ASSERT_EQ(SetWaveAbsVolume(20), 1);
    ASSERT_EQ(SetMicAbsVolume(80), 1);
    EXPECT_EQ(GetWaveVolume(), 20);
    EXPECT_EQ(GetMicVolume(), 80);
}

TEST_P(Sonivel, SeesChangesMadeByOtherPrograms) {
    for (const Endpoint& e : kEndpoints) {
        ASSERT_EQ(e.set(100), 1);
        amixerSet(e.control, 16384);
        EXPECT_EQ(pollVolume(e.get, 25), 25) << e.control;
        amixerSet(e.control, 49152);
        EXPECT_EQ(pollVolume(e.get, 75), 75) << e.control;
    }
}

TEST_P(Sonivel, RefusesValuesOutsideTheRange) {
    for (const Endpoint& e : kEndpoints) {
        ASSERT_EQ(e.set(40), 1);
        // 150 % asks for 98304, above the maximum: ALSA would drop it silently.
        EXPECT_EQ(e.set(150), 0) << e.control;
        EXPECT_EQ(e.set(-1), 0) << e.control;
        EXPECT_EQ(e.get(), 40) << e.control;
        EXPECT_EQ(amixerValue(e.control), 26214) << e.control;
    }
}

TEST_P(Sonivel, UnusedExportsChangeNothing) {
    ASSERT_EQ(SetWaveAbsVolume(40), 1);
    ASSERT_EQ(SetMicAbsVolume(60), 1);
    SetWaveDeltaVolume(10);
    SetMicDeltaVolume(-10);
    SetMasterDeltaVolume(10);
    SetMIDIDeltaVolume(10);
    EXPECT_EQ(GetWaveVolume(), 40);
    EXPECT_EQ(GetMicVolume(), 60);
    EXPECT_EQ(GetMasterVolume(), 0);
    EXPECT_EQ(GetMIDIVolume(), 0);
}

TEST_P(Sonivel, ReinitialisesAndCloses) {
    ASSERT_EQ(SetWaveAbsVolume(30), 1);
    // A second initialisation replaces the first mixers.
    ASSERT_EQ(SNDLLInit(), 1);
    EXPECT_EQ(GetWaveVolume(), 30);
    ASSERT_EQ(SetMicAbsVolume(70), 1);
    EXPECT_EQ(GetMicVolume(), 70);
    // Closed, the library is as before initialisation; the mixer keeps the values.
    EXPECT_EQ(SNDLLDeInit(), 0);
    expectUninitialised();
    EXPECT_EQ(amixerValue("Master"), 19660);
    ASSERT_EQ(SNDLLInit(), 1);
    EXPECT_EQ(GetWaveVolume(), 30);
}

// The volumes are those of the server's default sink and source, as pactl sees them.
TEST_P(Sonivel, ActsOnTheServersDefaultSinkAndSource) {
    struct Side {
        const char* what;  // pactl's noun
        const char* name;
        int (*set)(int);
        int (*get)();
    };
    const Side sides[] = {
        {"sink", "@DEFAULT_SINK@", SetWaveAbsVolume, GetWaveVolume},
        {"source", "@DEFAULT_SOURCE@", SetMicAbsVolume, GetMicVolume},
    };
    for (const Side& side : sides) {
        for (int percent : {0, 15, 50, 100}) {
            ASSERT_EQ(side.set(percent), 1) << side.what << " " << percent;
            EXPECT_EQ(pactlPercent(side.what, side.name), percent) << side.what;
        }
        for (int percent : {5, 45, 90}) {
            runCommand(std::string("pactl set-") + side.what + "-volume " + side.name + " " +
                       std::to_string(percent) + "%");
            EXPECT_EQ(pollVolume(side.get, percent), percent) << side.what;
        }
    }
}

// On the server's back end: a volume raised above full by another program reads as 100 %, and
// the default sink is followed when it changes.
TEST(SonivelServerVolume, AboveFullReadsAsFullAndTheDefaultSinkIsFollowed) {
    testsupport::SoundServer server("sonivel-test");
    std::string why;
    ASSERT_TRUE(startServer(server, &why)) << why;
    setenv("PARLA_SOUND_BACKEND", "pulse", 1);
    ASSERT_EQ(SNDLLInit(), 1);
    runCommand("pactl set-sink-volume @DEFAULT_SINK@ 150%");
    EXPECT_EQ(pactlPercent("sink", "@DEFAULT_SINK@"), 150);
    EXPECT_EQ(GetWaveVolume(), 100);
    // A new default sink: the wave volume follows it (ALSA's plugin stays on the sink it
    // opened).
    ASSERT_EQ(SetWaveAbsVolume(70), 1);
    runCommand("pactl set-default-sink micsrc");
    runCommand("pactl set-sink-volume micsrc 35%");
    EXPECT_EQ(GetWaveVolume(), 35);
    runCommand("pactl set-default-sink spk");
    EXPECT_EQ(GetWaveVolume(), 70);
    EXPECT_EQ(SNDLLDeInit(), 0);
    unsetenv("PARLA_SOUND_BACKEND");
}

INSTANTIATE_TEST_SUITE_P(Backends, Sonivel, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

}  // namespace parla::mixer::test
