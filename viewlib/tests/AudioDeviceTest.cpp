// The audio engine on real devices: a private PulseAudio daemon with null
// sinks, reached through ALSA's pulse plugin.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "VoiceRoom.h"
#include "platform/Clock.h"
#include "testsupport/SoundServer.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/audio/AudioEngine.h"

namespace parla::viewlib::test {

using namespace parla::viewlib;

namespace {

// Lines of `pactl list short <what>`: one per stream of the daemon.
int streams(const char* what) {
    const std::string command = std::string("pactl list short ") + what + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    int lines = 0;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        lines += c == '\n' ? 1 : 0;
    }
    return ::pclose(p) == 0 ? lines : -1;
}

class AudioDeviceTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pulse_ = new testsupport::SoundServer("viewlib-audio");
        if (!pulse_->start({"spk", "micsrc"}, &problem_)) {
            problem_ = "no sound server: " + problem_;
        }
    }
    static void TearDownTestSuite() {
        delete pulse_;
        pulse_ = nullptr;
    }
    void SetUp() override {
        if (!problem_.empty()) {
            PARLA_MISSING_PART(problem_);
        }
    }
    static testsupport::SoundServer* pulse_;
    static std::string problem_;
};

testsupport::SoundServer* AudioDeviceTest::pulse_ = nullptr;
std::string AudioDeviceTest::problem_;

// PARAM_AUDIO_PLAY 0: the engine closes its wave-out right after opening it,
// while the microphone keeps running.
TEST_F(AudioDeviceTest, AudioPlayZeroClosesTheWaveOut) {
    struct Case {
        std::int32_t audioPlay;
        int playbackStreams;
    };
    for (const Case& c : {Case{1, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.audioPlay);
        SessionSettings settings;
        settings.set(PARAM_AUDIO_PLAY, &c.audioPlay, 4);
        AudioEngine engine(settings, platform::steadyClock(), nullptr);
        engine.start(0);
        ASSERT_TRUE(engine.started());
        EXPECT_TRUE(engine.captureOk());
        EXPECT_EQ(streams("source-outputs"), 1);  // the microphone
        EXPECT_EQ(streams("sink-inputs"), c.playbackStreams);
        engine.stop();
        EXPECT_EQ(streams("sink-inputs"), 0);
        EXPECT_EQ(streams("source-outputs"), 0);
    }
}

}  // namespace

}  // namespace parla::viewlib::test
