// The video device dialog and the own camera's preview under the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/IniFile.h"
#include "room/window/tests/Fakes.h"
#include "room/window/views/VideoDialogs.h"

namespace parla::room::test {
namespace {

// Checks the device dialog and the preview without a camera, using this fake session that offers
// two device names and records what is set on it. The first test starts from a saved ini file,
// changes both lists, accepts, and then compares the session's records and the file. The second
// feeds hand-made frames to the preview from another thread and runs the event loop before looking
// at the result.
class TwoCameras : public FakeSession {
  public:
    // Copies the value during the call, so the caller's variable may go away afterwards. Calls of
    // other lengths or with null are not recorded, but still reach FakeSession.
    int setParameter(int code, const void* value, int length) override {
        if (length == 4 && value != nullptr) {
            ints.push_back({code, *static_cast<const int*>(value)});
        }
        return FakeSession::setParameter(code, value, length);
    }
    // A null name asks for the number of cameras. Otherwise the name is written, cut to 1024 bytes
    // with its terminator, and the index returned; an index outside 0 to 1 gives -1 and leaves the
    // buffer untouched.
    int videoDeviceName(char* name, int index) override {
        if (name == nullptr) {
            return 2;
        }
        if (index < 0 || index > 1) {
            return -1;
        }
        std::snprintf(name, 1024, "%s", index == 0 ? "Parla test camera" : "USB camera");
        return index;
    }
    int restartVideoCapture() override { return ++restarts; }
    std::vector<std::pair<int, int>> ints;
    int restarts = 0;
};

TEST(VideoDeviceDialog, ListsTheCamerasAndCodecsAndAppliesOk) {
    QTemporaryDir dir;
    const std::string ini = dir.filePath("parla.ini").toStdString();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // choice is built on it. Camera 1 is a valid saved index, codec 9 is not.
    std::ofstream(ini) << "[ROOM]\nVDEVICE=1\nCODEC=9\n";
    TwoCameras session;
    platform::Log log;
    VideoDeviceChoice choice(session, ini, log);
    int volumeOpened = 0;
    VideoDeviceDialog dlg(nullptr, choice, [&] { ++volumeOpened; });
    EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8(kVideoDeviceCaption));
    ASSERT_EQ(dlg.cameras()->count(), 2);
    EXPECT_EQ(dlg.cameras()->itemText(0), "Parla test camera");
    EXPECT_EQ(dlg.cameras()->currentIndex(), 1);
    ASSERT_EQ(dlg.codecs()->count(), 3);
    EXPECT_EQ(dlg.codecs()->itemText(2), QString::fromUtf8("编码器 - 流畅"));
    EXPECT_EQ(dlg.codecs()->currentIndex(), 0);  // 9 is no codec: the first
    EXPECT_FALSE(dlg.cameras()->isEditable());
    dlg.volumeButton()->click();
    EXPECT_EQ(volumeOpened, 1);
    dlg.cameras()->setCurrentIndex(0);
    dlg.codecs()->setCurrentIndex(2);
    dlg.accept();
    // Compares the whole list, so the device must be set before the codec, and no other four-byte
    // parameter may be set from construction to accept.
    EXPECT_EQ(session.ints,
              (std::vector<std::pair<int, int>>{{PARAM_VIDEO_DEVICE, 0}, {PARAM_VIDEO_CODEC, 2}}));
    EXPECT_EQ(session.restarts, 1);
    EXPECT_EQ(platform::iniGet("VDEVICE", "ROOM", ini), "0");
    EXPECT_EQ(platform::iniGet("CODEC", "ROOM", ini), "2");
}

// A 24-bit bottom-up frame of one colour.
std::vector<std::uint8_t> frameOf(int w, int h, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                                  BitmapInfoHeader& format) {
    // Rows are addressed by the stride, not by w * 3, so any bytes left at a row's end stay zero.
    const int stride = CSingleDrawObject::strideOf(w);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            px[y * stride + x * 3] = b;
            px[y * stride + x * 3 + 1] = g;
            px[y * stride + x * 3 + 2] = r;
        }
    }
    // The positive height is what marks the rows as bottom-up in this header; 40 is its own size
    // in bytes.
    format = {40, w, h, 1, 24, 0, static_cast<std::uint32_t>(px.size()), 0, 0, 0, 0};
    return px;
}

TEST(VideoPreview, DrawsOwnFramesAndTellsWhenNoCameraWorks) {
    // The predicate is true just for the still picture's size. The 320x240 frame must therefore
    // pass as a camera picture, while the 352x288 one must bring up the notice.
    CDialog_VideoPreview preview(
        [](int w, int h) { return w == kStillPictureWidth && h == kStillPictureHeight; });
    preview.resize(320, 252);
    EXPECT_FALSE(preview.frameSeen());
    BitmapInfoHeader format;
    const auto green = frameOf(320, 240, 0, 200, 0, format);
    // Frames come from the library's thread.
    std::thread([&] { preview.draw(green.data(), green.size(), &format); }).join();
    // The join above means draw has returned; this call then handles whatever it posted to the GUI
    // thread before the flags are read.
    QApplication::processEvents();
    EXPECT_TRUE(preview.frameSeen());
    EXPECT_FALSE(preview.showsNoCameraNotice());
    const QImage shot = preview.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(160, 120)), QColor(0, 200, 0));
    const auto still = frameOf(352, 288, 90, 60, 40, format);
    std::thread([&] { preview.draw(still.data(), still.size(), &format); }).join();
    QApplication::processEvents();
    EXPECT_TRUE(preview.showsNoCameraNotice());
}

}  // namespace
}  // namespace parla::room::test
