// The video device dialog's choices: lists, selections, what OK changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Fakes.h"
#include "platform/IniFile.h"
#include "room/window/VideoDeviceChoice.h"
#include "testsupport/TempDir.h"

namespace parla::room {
namespace {

// Three cameras; records the integer parameters and the restarts.
class CameraSession : public test::FakeSession {
  public:
    int setParameter(int code, const void* value, int length) override {
        // A value is read as an int if it is four bytes long and not null; other parameters go to
        // the base class without being recorded.
        if (length == 4 && value != nullptr) {
            ints.push_back({code, *static_cast<const int*>(value)});
        }
        return test::FakeSession::setParameter(code, value, length);
    }
    int videoDeviceName(char* name, int index) override {
        static const char* names[] = {"cam zero", "cam one", "cam two"};
        // A null name is the call that looks for devices again and returns how many there are.
        // With a buffer, the call copies one name and returns its index, or -1 outside 0 to 2.
        if (name == nullptr) {
            ++rescans;
            return 3;
        }
        if (index < 0 || index >= 3) {
            return -1;
        }
        std::snprintf(name, 1024, "%s", names[index]);
        return index;
    }
    // The running count doubles as the answer, so it is non-zero from the first call on.
    int restartVideoCapture() override { return ++restarts; }
    std::vector<std::pair<int, int>> ints;
    int rescans = 0;
    int restarts = 0;
};

// Supplies paths, an open debug log and the three-camera session. SetUp names parla.ini without
// creating it, so a test that needs the file writes it first. tmp_ is declared before log_, so the
// log is destroyed before the temporary folder object.
class VideoDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ini_ = (dir_ / "parla.ini").string();
        log_.open((dir_ / "demba.log").string());
        log_.setLevel(platform::Log::kDebug);
    }
    void TearDown() override { log_.close(); }
    std::string logText() const {
        // Read while log_ is still open, so a line is found here once the log has written it out
        // to the file.
        std::ifstream in(dir_ / "demba.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    testsupport::TempDir tmp_{"video-devices"};
    const std::filesystem::path dir_ = tmp_.path();
    std::string ini_;
    platform::Log log_;
    CameraSession session_;
};

// The cameras have indexes 0 to 2, so the stored 5 has no entry, and neither has codec 7. Both
// selections fall back to 0 instead of keeping a number that the lists cannot show.
TEST_F(VideoDevicesTest, OutOfRangeValuesSelectTheFirstEntries) {
    std::ofstream(ini_) << "[ROOM]\nVDEVICE=5\nCODEC=7\n";
    VideoDeviceChoice c(session_, ini_, log_);
    c.open();
    // Opening the dialog makes one call with a null name, which is what refreshes the camera list.
    EXPECT_EQ(session_.rescans, 1);
    EXPECT_EQ(c.cameras(), (std::vector<std::string>{"cam zero", "cam one", "cam two"}));
    EXPECT_EQ(c.cameraSelection(), 0);
    EXPECT_EQ(c.codecSelection(), 0);
    // Opening the stream again truncates the file, so the old values 5 and 7 are gone before the
    // second open.
    std::ofstream(ini_) << "[ROOM]\nVDEVICE=2\nCODEC=1\n";
    c.open();  // read again at every opening
    EXPECT_EQ(c.cameraSelection(), 2);
    EXPECT_EQ(c.codecSelection(), 1);
}

TEST_F(VideoDevicesTest, OkSetsTheLibraryRestartsAndWritesTheFile) {
    std::ofstream(ini_) << "; settings\n[ROOM]\nLOG=3\nVDEVICE=0\n";
    VideoDeviceChoice c(session_, ini_, log_);
    c.open();
    EXPECT_TRUE(c.apply(1, 2));
    // The order counts in this comparison: the device is set before the codec.
    EXPECT_EQ(session_.ints,
              (std::vector<std::pair<int, int>>{{PARAM_VIDEO_DEVICE, 1}, {PARAM_VIDEO_CODEC, 2}}));
    EXPECT_EQ(session_.restarts, 1);
    EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", ini_), "1");
    // CODEC was not in the file before, so apply must add the key to the section as well as
    // replace VDEVICE. LOG, which the dialog does not own, must keep its 3.
    EXPECT_EQ(platform::iniGet("CODEC", "ROOM", ini_), "2");
    EXPECT_EQ(platform::iniGet("LOG", "ROOM", ini_), "3");
    EXPECT_NE(logText().find("INFO  - device 1;codec2"), std::string::npos) << logText();
}

// The false result is about storing the choice. The session has already received both parameters
// and one restart, so a caller must not take false to mean that the camera stayed the same.
TEST_F(VideoDevicesTest, AMissingFileGivesTwoErrorLinesButTheLibraryHasTheChoice) {
    VideoDeviceChoice c(session_, ini_, log_);
    c.open();
    EXPECT_FALSE(c.apply(2, 1));
    // A failed write must not leave a new file behind at the given path.
    EXPECT_FALSE(std::filesystem::exists(ini_));
    EXPECT_EQ(session_.restarts, 1);
    EXPECT_EQ(session_.ints.size(), 2u);
    const std::string log = logText();
    // Each key is written by itself and reports its own failure, with the path, the key and the
    // value that was lost.
    EXPECT_NE(log.find("ERROR - " + ini_ + " VDEVICE 2"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR - " + ini_ + " CODEC 1"), std::string::npos) << log;
}

// No parla.ini beside the program (as when installed): the choice is kept in the
// user's file, made on the first OK, and read back at the next opening.
TEST_F(VideoDevicesTest, WithoutAFileBesideTheProgramTheUsersFileIsMade) {
    const auto user = dir_ / "config";
    ::setenv("XDG_CONFIG_HOME", user.c_str(), 1);
    // The variable is set just around this call, so the user's path has to be settled while the
    // choice is being constructed. The later open and apply run with the variable removed again
    // and must still find the same file.
    VideoDeviceChoice c(session_, platform::SettingsFile::locate(dir_.string()), log_);
    ::unsetenv("XDG_CONFIG_HOME");
    c.open();
    EXPECT_TRUE(c.apply(2, 1));
    const std::string file = (user / "parla/parla.ini").string();
    EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", file), "2");
    EXPECT_EQ(platform::iniGet("CODEC", "ROOM", file), "1");
    // The folder passed to locate stays without a parla.ini, so the values read back below come
    // from the user's file.
    EXPECT_FALSE(std::filesystem::exists(ini_));
    c.open();
    EXPECT_EQ(c.cameraSelection(), 2);
    EXPECT_EQ(c.codecSelection(), 1);
}

}  // namespace
}  // namespace parla::room
