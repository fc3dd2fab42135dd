// The capture hub without a camera: the still picture is encoded and handed
// out, the encoder falls back from WMV3 with one warning, the bit rate
// re-creates the encoder, and a slot that stops taking units waits for a key unit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "media/Osmo.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "testsupport/TempDir.h"
#include "viewlib/video/CaptureHub.h"
#include "viewlib/video/VideoPlayer.h"
#include "viewlib/video/VideoSender.h"

namespace parla::viewlib::test {

using namespace parla::viewlib;

namespace {

struct Preview {
    static void callback(const void*, std::int32_t bytes, const void* info, void* user,
                         std::int32_t sid, std::int32_t position) {
        auto* p = static_cast<Preview*>(user);
        BITMAPINFOHEADER h;
        std::memcpy(&h, info, sizeof h);
        p->width.store(h.biWidth);
        p->bytes.store(bytes);
        p->own.store(sid == -1 && position == -1);
        p->frames.fetch_add(1);
    }
    std::atomic<int> width{0}, bytes{0}, frames{0};
    std::atomic<bool> own{false};
};

TEST(CaptureHub, WithoutACameraTheStillPictureIsSentWithAFallbackEncoder) {
    const testsupport::TempDir dir("capture-hub");
    platform::Log log;
    log.open(dir.file("viewlib.log"));
    log.setLevel(platform::Log::kInfo);
    CaptureHub hub(platform::steadyClock(), log);
    Preview preview;
    hub.setFrameCallback(&Preview::callback, &preview);
    const int slot = hub.registerSubscriber();
    ASSERT_EQ(slot, 0);
    hub.setSendingPermitted(true);
    CaptureHub::Camera c;
    c.device = -1;  // no camera: no box, the still picture
    c.codec = 0;    // WMV3: no encoder on this platform
    ASSERT_TRUE(hub.startCamera(c));
    EXPECT_TRUE(hub.noCamera());
    EXPECT_TRUE(hub.running());
    EXPECT_EQ(hub.encoderFourcc(), kFourccXvid);

    std::vector<std::uint8_t> unit(SubscriberSlot::kUnitCapacity);
    const std::size_t n = hub.slot(slot)->pop(unit, std::chrono::milliseconds(2000));
    ASSERT_GT(n, kUnitPrefixSize + sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(unit[4], 1);  // the first unit is a key unit with its format block
    BITMAPINFOHEADER format;
    std::memcpy(&format, unit.data() + kUnitPrefixSize, sizeof format);
    EXPECT_EQ(format.biSize, 40u);
    EXPECT_EQ(format.biCompression, kFourccXvid);
    EXPECT_EQ(format.biWidth, kStillWidth);
    EXPECT_EQ(format.biHeight, kStillHeight);
    // The frame is shown after its unit is handed on.
    const auto shownBy = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (preview.frames.load() == 0 && std::chrono::steady_clock::now() < shownBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(preview.frames.load(), 0);
    EXPECT_EQ(preview.width.load(), kStillWidth);
    EXPECT_EQ(preview.bytes.load(), 304128);
    EXPECT_TRUE(preview.own.load());

    hub.setBitrate(64);
    EXPECT_EQ(hub.bitrateKbps(), 64);
    EXPECT_EQ(hub.encoderFourcc(), kFourccXvid);
    // Not permitted: frames are still shown, nothing is encoded.
    hub.setSendingPermitted(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    while (hub.slot(slot)->pop(unit, std::chrono::milliseconds(0)) > 0) {
    }
    const auto encoded = hub.unitsEncoded();
    const int shown = preview.frames.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(hub.unitsEncoded(), encoded);
    EXPECT_GT(preview.frames.load(), shown);
    hub.stopCamera();
    EXPECT_FALSE(hub.running());
    log.close();

    const std::string t = testsupport::readFile(dir.file("viewlib.log")).value_or("");
    const std::string warn = "video encoder WMV3 is not available, XVID is used instead";
    const auto at = t.find(warn);
    EXPECT_NE(at, std::string::npos) << t;
    EXPECT_EQ(t.find(warn, at + 1), std::string::npos);  // one line per camera start
}

// The encoder counts its 4-s key interval in frames: it must be told the real frame interval,
// 100 ms for the still picture (a key unit every 10 s otherwise, which late joiners wait for).
// The media library's test camera stands for a camera.
TEST(CaptureHub, TheEncoderIsToldTheFrameIntervalOfWhatItGets) {
    struct Case {
        const char* testCamera;  // null: no camera
        int fps;
        int frameMs;
    };
    const Case cases[] = {{nullptr, 25, CaptureHub::kStillPeriodMs},
                          {nullptr, 15, CaptureHub::kStillPeriodMs},
                          {"pattern", 25, 40},
                          {"pattern", 10, 100}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.testCamera ? k.testCamera : "no camera") + " " +
                     std::to_string(k.fps));
        OsmoSetSetting("VideoTestSource", k.testCamera);
        platform::Log log;
        CaptureHub hub(platform::steadyClock(), log);
        CaptureHub::Camera c;
        c.device = k.testCamera ? 0 : -1;
        c.fps = k.fps;
        c.codec = 2;  // XVID
        ASSERT_TRUE(hub.startCamera(c));
        EXPECT_EQ(hub.noCamera(), k.testCamera == nullptr);
        EXPECT_EQ(hub.encoderFrameMs(), k.frameMs);
        hub.setBitrate(64);  // a re-created encoder keeps it
        EXPECT_EQ(hub.encoderFrameMs(), k.frameMs);
        hub.stopCamera();
    }
    OsmoSetSetting("VideoTestSource", nullptr);
}

}  // namespace

}  // namespace parla::viewlib::test
