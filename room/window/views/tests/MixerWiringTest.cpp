// The mic panel's volume markers against a real mixer: a private PulseAudio
// daemon with null sinks, reached through ALSA's pulse plugin.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <string>

#include "VoiceRoom.h"
#include "mixer/sonivel.h"
#include "platform/CodePage.h"
#include "platform/ProgramDirectory.h"
#include "room/window/tests/Fakes.h"
#include "room/window/views/CdembaDlg.h"
#include "room/window/views/MicPanel.h"
#include "testsupport/SoundServer.h"
#include "tools/testenv/MissingPart.h"
#include "ui/WebSchemes.h"

namespace parla::room::test {
namespace {

// Drives the panel's two meters with synthetic mouse drags and reads the resulting volumes back
// through the mixer's own functions. main starts the sound server before the tests run and, if
// that fails, leaves the reason in this string, which SetUp checks before each test. An empty
// string means that the server started.
std::string g_pulseProblem;

class MixerWiringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!g_pulseProblem.empty()) {
            PARLA_MISSING_PART(g_pulseProblem);
        }
        platform::setCodePage("GBK");
    }
    CdembaDlg::Options options() {
        CdembaDlg::Options o;
        o.launch.gid = 10001;
        o.launch.nickName = "alice";
        o.launch.roomId = 1001;
        o.room.serverIp = "127.0.0.1";
        o.room.serverPort = 9;
        o.room.v1 = o.room.v2 = o.room.v3 = 300;
        o.user.levelInRoom = 900;
        o.pictureFolder = QString::fromStdString(platform::programDirectory());
        o.webViews = false;
        o.settings.volumeControl.clear();
        return o;
    }
    // Drags the meter's marker from the left end to x.
    static void drag(CIconProgress* meter, int x) {
        // Marker 0 puts the handle under the press at x = 2. The move stops about halfway, at 21
        // for x = 40, and the release gives the final position.
        meter->setMarker(0);
        QTest::mousePress(meter, Qt::LeftButton, {}, QPoint(2, 8));
        QTest::mouseMove(meter, QPoint(x / 2 + 1, 8));
        QTest::mouseRelease(meter, Qt::LeftButton, {}, QPoint(x, 8));
    }
    // Polls up to 200 times, 10 ms apart, so about two seconds at most. qWait keeps Qt events
    // running meanwhile, and the last read also counts a change made during the final wait.
    static bool waitFor(int (*get)(), int value) {
        for (int i = 0; i < 200 && get() != value; ++i) {
            QTest::qWait(10);
        }
        return get() == value;
    }

    FakeSession session;
    SessionValues values;
    platform::ManualClock clock;
};

// The speaker marker sets the wave-out volume, the microphone marker the
// microphone volume, each with the marker position; the other stays.
TEST_F(MixerWiringTest, MarkersSetTheirOwnVolume) {
    ASSERT_EQ(SNDLLInit(), 1);
    // Both volumes start at 70, a value no case below drags to, so a volume that was left alone
    // can be told from one that was set.
    ASSERT_EQ(SetWaveAbsVolume(70), 1);
    ASSERT_EQ(SetMicAbsVolume(70), 1);
    CdembaDlg dlg(options(), session, values, clock);
    dlg.resize(1280, 800);
    dlg.OnInitDialog();
    dlg.show();
    CDialog_PanelMic* panel = dlg.micPanel();
    struct Case {
        const char* what;
        CIconProgress* meter;
        int x;
        int wave, mic;  // the volumes afterwards
    };
    // The rows build on each other and must stay in order: the volume a row doesn't drag keeps
    // what earlier rows left, as 40/70, 40/25, 3/25, 3/60.
    const Case cases[] = {
        {"speaker to 40", panel->speakerMeter(), 40, 40, 70},
        {"microphone to 25", panel->micMeter(), 25, 40, 25},
        {"speaker to 3", panel->speakerMeter(), 3, 3, 25},
        {"microphone to 60", panel->micMeter(), 60, 3, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drag(c.meter, c.x);
        EXPECT_EQ(c.meter->marker(), c.x);
        EXPECT_TRUE(waitFor(GetWaveVolume, c.wave)) << GetWaveVolume();
        EXPECT_TRUE(waitFor(GetMicVolume, c.mic)) << GetMicVolume();
    }
    SNDLLDeInit();
}

}  // namespace
}  // namespace parla::room::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests returns here, before a sound server or a QApplication is needed.
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    parla::testsupport::SoundServer pulse("room-mixer");
    std::string why;
    if (!pulse.start({"spk", "micsrc"}, &why)) {
        parla::room::test::g_pulseProblem = "no sound server for the mixer: " + why;
    }
    // Must come before the QApplication, since Qt WebEngine accepts custom URL schemes only until
    // the application object exists.
    parla::ui::registerWebSchemes();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
