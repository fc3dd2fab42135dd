// ClarvoLib_Record_Start / Record_Stop on a session against a scripted server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "LibrarySetUp.h"
#include "Support.h"
#include "media/tests/VideoSamples.h"
#include "testsupport/TempDir.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/ClarvoLib.h"

namespace parla::viewlib::test {

using namespace parla::protocol;
namespace fs = std::filesystem;

namespace {

// Drives the exported recording calls from login to teardown and checks their results and the
// files they leave. The first test plays the server itself, so it decides when the login is
// accepted and can record before, during and after the session. The second runs a real server and
// the headless client as processes and steers the client through its command lines. Files are read
// back with ffprobe after their recording has ended.
class RecordExportTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(initialiseLibrary(events_)); }
    // Runs before the members are destroyed, so events_ is still there while the library shuts
    // down.
    void TearDown() override { ClarvoLib_Uninitial(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    static nlohmann::json probe(const std::string& path) {
        // The quotes around the path are needed for names with a space, such as "headless
        // room.wmv".
        return nlohmann::json::parse(
            media::test::runCommand("ffprobe -v error -of json -show_streams '" + path + "'"));
    }

    testsupport::TempDir dir_{"viewlib-recexp"};
    EventLog events_;
    UdpSink udp_;
};

TEST_F(RecordExportTest, ResultsBeforeAndAfterTheLoginAndAtTeardown) {
    FakeServer server;
    LoginRequest r = makeRequest(server.port(), 10001, 1001, 500, "alice");
    ASSERT_NE(ClarvoLib_LoginServer(&r), 0);
    // Before the server accepted the login: a tick all the same, but without
    // a camera there is no writer and so no file.
    const std::string own = file("own.wmv");
    EXPECT_NE(ClarvoLib_Record_Start(own.c_str(), 0), 0);
    // Without a writer, stopping mode 0 gives -1, although the start gave a tick.
    EXPECT_EQ(ClarvoLib_Record_Stop(0), -1);
    EXPECT_FALSE(fs::exists(own));

    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.readUntil(MSG_LOGIN));
    ASSERT_TRUE(server.send(SessionInfo{1, 42, udp_.port(), 0}));
    // The room recording below belongs to the logged-in state, so the test waits for the event and
    // not just for the send.
    ASSERT_TRUE(events_.waitFor([](const auto& e) { return e.kind() == EVT_LOGGED_IN; }));

    const std::string room = file("room.wmv");
    EXPECT_NE(ClarvoLib_Record_Start(room.c_str(), 1), 0);
    // Mode 1 gives 0 here, but also when no session exists, as the last line shows. The result
    // alone proves no file, hence the probe.
    EXPECT_EQ(ClarvoLib_Record_Stop(1), 0);
    auto streams = probe(room)["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["codec_tag_string"], "XVID");
    EXPECT_EQ(streams[1]["codec_name"], "mp3");

    // An unknown mode and a null path both give tick 0, and no file appears for the unknown mode.
    EXPECT_EQ(ClarvoLib_Record_Start(file("x.wmv").c_str(), 2), 0);
    EXPECT_EQ(ClarvoLib_Record_Start(nullptr, 1), 0);
    EXPECT_EQ(ClarvoLib_Record_Stop(2), 0);
    EXPECT_FALSE(fs::exists(file("x.wmv")));

    // A recording still running at the end of the session is finished.
    const std::string last = file("last.wmv");
    EXPECT_NE(ClarvoLib_Record_Start(last.c_str(), 1), 0);
    EXPECT_EQ(ClarvoLib_CloseClient(), 1);
    // No stop came before this: closing the client must have completed the file, or ffprobe could
    // not list both streams.
    EXPECT_EQ(probe(last)["streams"].size(), 2u);
    EXPECT_EQ(ClarvoLib_Record_Start(last.c_str(), 1), 0);  // no session
    EXPECT_EQ(ClarvoLib_Record_Stop(1), 0);
}

// The headless client records the room from its login until quit, and by command.
TEST_F(RecordExportTest, HeadlessClientRecordsTheRoomVideo) {
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
    }
    RoomdProcess server;
    ASSERT_TRUE(server.start({"trust-claimed-level = true"}));
    const std::string path = file("headless room.wmv");
    ClientProcess client;
    ASSERT_TRUE(client.start({"--port", std::to_string(server.port()), "--gid", "10001", "--room",
                              "1001", "--nick", "alice", "--record-video", path}));
    const auto started = client.waitLine({"RECORDING"});
    ASSERT_TRUE(started);
    // The tick is reported before the test sees LOGGED_IN, and 0 would mean that the start was
    // refused.
    EXPECT_NE(field(*started, "tick"), 0);
    ASSERT_TRUE(client.waitLine({"LOGGED_IN"}));
    ASSERT_TRUE(client.send("record 1 " + file("second.wmv")));
    const auto again = client.waitLine({"OK record"});
    ASSERT_TRUE(again);
    // The wait above matches the beginning of the line, so a refused start, "OK record 0", would
    // pass it too.
    EXPECT_NE(*again, "OK record 0");
    ASSERT_TRUE(client.send("stoprecord 1"));
    EXPECT_TRUE(client.waitLine({"OK stoprecord 0"}));
    EXPECT_EQ(client.quit(), 0);
    // The recording was already stopped by command, and the stop reported at quit still gives 0.
    EXPECT_TRUE(client.waitLine({"RECORD_STOPPED result=0"}));
    // The second start replaced the first writer, which finished its file.
    EXPECT_EQ(probe(path)["streams"].size(), 2u);
    EXPECT_EQ(probe(file("second.wmv"))["streams"].size(), 2u);
}

}  // namespace

}  // namespace parla::viewlib::test
