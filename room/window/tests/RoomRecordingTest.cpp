// Recording the room and snapshots of video windows (no screen).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "room/window/RoomRecording.h"
#include "room/window/tests/Fakes.h"
#include "testsupport/TempDir.h"

namespace parla::room::test {

namespace {

using namespace room;
namespace fs = std::filesystem;

// Gives an environment variable a value, or removes it when the value is null, until the end of
// the enclosing block. The name is kept as a bare pointer, so it must outlive the object; the
// tests pass string literals.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        // Tells a variable that was unset from one set to an empty string; the destructor unsets
        // the first and writes the second back.
        had_ = old != nullptr;
        if (had_) {
            // Copied before the change below, because setenv may invalidate the pointer that
            // getenv returned.
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            ::setenv(name_, old_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// Gives a test its own temporary folder. tmp_ stands before dir_ because members are initialised
// in order of declaration and dir_ takes its value from tmp_.
class RecordingTest : public ::testing::Test {
  protected:
    testsupport::TempDir tmp_{"room-recording"};
    const std::string dir_ = tmp_.path();
};

TEST_F(RecordingTest, FileStemsFromRoomNames) {
    struct Case {
        std::string name;
        std::int32_t id;
        std::string stem;
    };
    // Leading dots go first, then separators and other special characters become underscores:
    // "../../etc/passwd" loses its first two dots, and the three slashes turn into
    // "_.._etc_passwd". A name with nothing left falls back to "room" and the id. Bytes that are
    // not UTF-8 become the three-byte replacement character, one for each bad byte.
    const Case cases[] = {
        {"Lobby 1", 1001, "Lobby 1"},
        {"../../etc/passwd", 7, "_.._etc_passwd"},
        {"a/b\\c:d*e?f\"g<h>i|j", 7, "a_b_c_d_e_f_g_h_i_j"},
        {"...hidden", 7, "hidden"},
        {"", 1002, "room1002"},
        {"...", 1003, "room1003"},
        {"tab\there\nnl", 7, "tab_here_nl"},
        {"欢乐之家", 7, "欢乐之家"},
        {std::string(100, 'x'), 7, std::string(64, 'x')},
        // 22 characters of 3 bytes: 21 whole ones fit in 64 bytes.
        {[] {
             std::string s;
             for (int i = 0; i < 22; ++i) {
                 s += "房";
             }
             return s;
         }(),
         7,
         [] {
             std::string s;
             for (int i = 0; i < 21; ++i) {
                 s += "房";
             }
             return s;
         }()},
        {std::string("bad\xff\xfe"), 7, "bad\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileStem(c.name, c.id), c.stem) << c.name;
    }
}

TEST_F(RecordingTest, UserFolders) {
    ScopedEnv home("HOME", dir_.c_str());
    ScopedEnv config("XDG_CONFIG_HOME", (dir_ + "/config").c_str());
    {
        ScopedEnv videos("XDG_VIDEOS_DIR", nullptr);
        EXPECT_EQ(userFolder("XDG_VIDEOS_DIR", "Videos"), dir_ + "/Videos");
        fs::create_directories(dir_ + "/config");
        // The unnamed stream is destroyed at the end of the statement, which closes the file
        // before userFolder reads it.
        std::ofstream(dir_ + "/config/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       << "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                                                       << "XDG_VIDEOS_DIR=\"/srv/films\"\n";
        EXPECT_EQ(userFolder("XDG_VIDEOS_DIR", "Videos"), "/srv/films");
        EXPECT_EQ(userFolder("XDG_PICTURES_DIR", "Pictures"), dir_ + "/Bilder");
    }
    // The file still names /srv/films here, so getting /data/v shows that the environment comes
    // first.
    ScopedEnv videos("XDG_VIDEOS_DIR", "/data/v");
    EXPECT_EQ(userFolder("XDG_VIDEOS_DIR", "Videos"), "/data/v");
}

TEST_F(RecordingTest, NamesCarryRoomAndTime) {
    const std::time_t when = 1700000000;
    const std::string stamp = timeStamp(when);
    // Eight characters, a dash and six more, as in 20261221-153000. The length is asserted because
    // the next line indexes into the string.
    ASSERT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp[8], '-');
    EXPECT_EQ(recordingPath("/v", "Lobby", when), "/v/Lobby-" + stamp + ".wmv");
    EXPECT_EQ(snapshotPath("/p", "Lobby", 2, when), "/p/Lobby-mic2-" + stamp + ".jpg");
}

TEST_F(RecordingTest, RecordingStartsModeOneInTheCodePageAndShowsTheElapsedTime) {
    test::FakeSession session;
    platform::ManualClock clock(1000);
    RoomRecording rec(session, clock);
    EXPECT_EQ(rec.markText(), "");
    const std::string path = dir_ + "/new/欢乐之家-20261221-153000.wmv";
    ASSERT_TRUE(rec.start(path));
    EXPECT_TRUE(fs::is_directory(dir_ + "/new"));
    ASSERT_EQ(session.recordStarts.size(), 1u);
    // The session receives the path converted to the code page, not the UTF-8 text that start was
    // given.
    EXPECT_EQ(session.recordStarts[0].first, platform::utf8ToCodePage(path));
    EXPECT_EQ(session.recordStarts[0].second, 1);
    EXPECT_EQ(rec.markText(), std::string(kRecordingMarkText) + " 00:00");
    // 65500 ms are 65 whole seconds, shown as 01:05; the half second is dropped. A further hour
    // makes 3665 seconds, and the hours appear in front without a leading zero: 1:01:05.
    clock.advance(65500);
    EXPECT_EQ(rec.markText(), std::string(kRecordingMarkText) + " 01:05");
    clock.advance(3600000);
    EXPECT_EQ(rec.markText(), std::string(kRecordingMarkText) + " 1:01:05");
    rec.stop();
    EXPECT_EQ(session.recordStops, std::vector<int>{1});
    EXPECT_FALSE(rec.recording());
    EXPECT_EQ(rec.markText(), "");
    // A second stop must not reach the session, so the count below stays at one.
    rec.stop();
    EXPECT_EQ(session.recordStops.size(), 1u);

    // Without a session the library answers 0.
    session.recordTick = 0;
    EXPECT_FALSE(rec.start(dir_ + "/x.wmv"));
    EXPECT_FALSE(rec.recording());
    EXPECT_FALSE(rec.error().empty());
    // A folder that cannot be made.
    std::ofstream(dir_ + "/file") << "x";
    // The session would accept a recording again, so the refusal below can come from the folder
    // alone: "file" is a regular file and cannot hold a subfolder.
    session.recordTick = 5;
    EXPECT_FALSE(rec.start(dir_ + "/file/sub/x.wmv"));
    EXPECT_NE(rec.error().find("cannot make"), std::string::npos);
    // The first start and the one answered with 0 reached the session. The last failed while
    // making the folder, before the session was called.
    EXPECT_EQ(session.recordStarts.size(), 2u);
}

// The recording is still running when rec leaves the inner block, so the one stop must come from
// its destructor.
TEST_F(RecordingTest, RecordingStoppedWhenTheWindowGoes) {
    test::FakeSession session;
    platform::ManualClock clock;
    {
        RoomRecording rec(session, clock);
        ASSERT_TRUE(rec.start(dir_ + "/a.wmv"));
    }
    EXPECT_EQ(session.recordStops, std::vector<int>{1});
}

// Width and height from a JPEG's start-of-frame marker.
bool jpegSize(const std::string& path, int& w, int& h) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> d((std::istreambuf_iterator<char>(in)), {});
    // A JPEG opens with the bytes FF D8.
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) {
        return false;
    }
    // Goes from segment to segment: FF, the marker, then a two-byte big-endian length. The bound
    // keeps the reads up to i + 8 inside the data.
    for (std::size_t i = 2; i + 9 < d.size();) {
        if (d[i] != 0xFF) {
            return false;
        }
        const int marker = d[i + 1];
        const int len = d[i + 2] << 8 | d[i + 3];
        // These markers start baseline, extended and progressive frames. One precision byte
        // follows the length, then the height and after it the width; a width of 320 is stored as
        // 01 40, and 1 << 8 | 0x40 gives 320.
        if (marker >= 0xC0 && marker <= 0xC2) {
            h = d[i + 5] << 8 | d[i + 6];
            w = d[i + 7] << 8 | d[i + 8];
            return true;
        }
        // The length counts its own two bytes but not the FF and the marker, hence the added 2.
        i += 2 + len;
    }
    return false;
}

TEST_F(RecordingTest, SnapshotOfTheWindowsPicture) {
    CSingleDrawObject draw;
    // No surface is passed: a snapshot is taken from the stored frame and needs no window.
    ASSERT_TRUE(draw.prepare(640, 480, nullptr));
    const std::string path = dir_ + "/pics/snap.jpg";
    EXPECT_EQ(saveSnapshot(draw, path), 0);  // nothing shown yet
    EXPECT_FALSE(fs::exists(path));
    BitmapInfoHeader h{};
    h.biSize = 40;
    h.biWidth = 320;
    h.biHeight = 240;
    h.biPlanes = 1;
    h.biBitCount = 24;
    // 320 pixels of 3 bytes make rows of 960 bytes, already a multiple of four, so the frame takes
    // 960 * 240 = 230400 bytes.
    std::vector<std::uint8_t> pixels(
        static_cast<std::size_t>(CSingleDrawObject::strideOf(320)) * 240, 0x80);
    ASSERT_EQ(draw.draw(&h, pixels.data(), pixels.size(), Rect{0, 0, 320, 240}), 1);
    EXPECT_EQ(saveSnapshot(draw, path), 1);
    int w = 0, hh = 0;
    ASSERT_TRUE(jpegSize(path, w, hh));
    // The saved picture has the size of the drawn frame, not the 640 x 480 that was prepared.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(hh, 240);
    std::ofstream(dir_ + "/file") << "x";
    // A regular file stands where the folder should be, so the save fails with -1, as distinct
    // from 0 for having no picture.
    EXPECT_EQ(saveSnapshot(draw, dir_ + "/file/snap.jpg"), -1);
}

}  // namespace

}  // namespace parla::room::test
