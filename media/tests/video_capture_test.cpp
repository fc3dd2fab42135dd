// Video capture: the test camera (manual frames, a manual clock) for the
// format choice, the placement, the rate and the results, and a fake V4L2
// device (no camera exists here) for the device layer.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/Osmo.h"
#include "media/OsmoTestPattern.h"
#include "media/tests/FakeV4l2.h"
#include "media/video/FrameComposer.h"
#include "media/video/TestSource.h"
#include "media/video/VideoCapture.h"
#include "media/video/Y4mReader.h"
#include "platform/Clock.h"
#include "platform/Surface.h"

namespace parla::media::test {

namespace {

// Channels are plain ints, so the differences taken in near() can go negative before std::abs sees
// them.
struct Rgb {
    int r, g, b;
};

// The expected colour of a YUV sample (BT.601 studio range, in floating point).
Rgb fromYuv(int y, int u, int v) {
    // Rounds first and clamps second, so results just outside the range still land on 0 or 255.
    // With neutral chroma, luma 60 gives 1.164 * 44 = 51 and luma 200 gives 1.164 * 184 = 214.
    auto c = [](double x) { return std::clamp(static_cast<int>(std::lround(x)), 0, 255); };
    const double yy = 1.164 * (y - 16);
    return {c(yy + 1.596 * (v - 128)), c(yy - 0.392 * (u - 128) - 0.813 * (v - 128)),
            c(yy + 2.017 * (u - 128))};
}

// Pixel (x, y) of a YUYV picture, top-down.
Rgb yuyvPixel(const std::vector<std::uint8_t>& yuyv, int width, int x, int y) {
    // Four bytes hold two pixels as Y0 U Y1 V. For x = 5 the pair starts at byte 8 of the row, the
    // luma is byte 10, and the chroma bytes 9 and 11 are shared with x = 4.
    const std::uint8_t* pair = yuyv.data() + static_cast<std::size_t>(y) * width * 2 + (x / 2) * 4;
    return fromYuv(pair[(x & 1) * 2], pair[1], pair[3]);
}

// Pixel (x, y), top-down, of a bottom-up picture of 16 (X1R5G5B5), 24 or 32 bits.
Rgb picturePixel(const std::vector<std::uint8_t>& pic, int width, int height, int bits, int x,
                 int y) {
    // Bitmap rows are padded to a multiple of four bytes: 330 pixels at 24 bits need 990 bytes and
    // take 992.
    const int stride = (width * bits / 8 + 3) & ~3;
    // Row 0 of the picture is the last one in memory, hence height - 1 - y.
    const std::uint8_t* p =
        pic.data() + static_cast<std::size_t>(height - 1 - y) * stride + x * (bits / 8);
    if (bits == 16) {
        // The 16-bit value is little-endian with five bits a channel. Shifting back by 3 leaves
        // the low bits zero, so full white reads as 248 and the callers need a wider tolerance at
        // this depth.
        const int v = p[0] | (p[1] << 8);
        return {((v >> 10) & 0x1F) << 3, ((v >> 5) & 0x1F) << 3, (v & 0x1F) << 3};
    }
    return {p[2], p[1], p[0]};
}

// The tolerance applies to each channel on its own and is inclusive, so 0 asks for an exact match.
bool near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The frame time is in units of 100 ns: the default 400000 is 40 ms, or 25 frames per second. The
// height is stored as given, and a positive one means a bottom-up picture. Fields not set here
// stay zero, so biCompression is BI_RGB and biSizeImage has to be filled in by a test that needs
// it.
VIDEOINFOHEADER wantedFormat(int w, int h, int bits, std::int64_t avgTimePerFrame = 400000) {
    VIDEOINFOHEADER v{};
    v.AvgTimePerFrame = avgTimePerFrame;
    v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biBitCount = static_cast<std::uint16_t>(bits);
    v.bmiHeader.biPlanes = 1;
    return v;
}

// What the callback received.
struct Frames {
    // Guards both vectors, since a streaming source calls back from another thread. Tests that
    // read the vectors without it do so after produceFrame() has returned or the capture has been
    // stopped.
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<double> elapsed;

    // Static, so that it can be passed as a plain function pointer; user must point to a Frames
    // that outlives the capture. The bytes are copied with the reported length, so a later check
    // of pictures[i].size() also checks the length the capture announced.
    static void callback(double ms, const void* image, std::int32_t bytes, void* user) {
        auto* f = static_cast<Frames*>(user);
        std::lock_guard lock(f->mutex);
        const auto* b = static_cast<const std::uint8_t*>(image);
        f->pictures.emplace_back(b, b + bytes);
        f->elapsed.push_back(ms);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
    // Polls in real time, because a ManualClock moves only when a test moves it. The lock is held
    // just inside count(), which leaves the callback free to add pictures between polls. A timeout
    // returns false instead of failing by itself.
    bool waitFor(std::size_t n, int timeoutMs = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (count() < n) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

// Sets the test camera setting for one test.
struct TestCameraSetting {
    // The destructor passes nullptr and does not put an earlier value back, so after a nested use
    // the outer setting is gone too. The device list picks the value up when it is built, so
    // create this before a forced refresh.
    explicit TestCameraSetting(const char* value) { OsmoSetSetting("VideoTestSource", value); }
    ~TestCameraSetting() { OsmoSetSetting("VideoTestSource", nullptr); }
};

// Entries lie 256 char16_t apart and each is read up to its terminating zero, so the buffer must
// hold count * 256 units with a terminator in each entry.
std::vector<std::u16string> names(char16_t* entries, int count) {
    std::vector<std::u16string> out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(entries + i * 256);
    }
    return out;
}

// --- format choice and placement ----------------------------------------------

TEST(CaptureFormatChoice, FirstThatCoversTheWantedSizeElseTheLargest) {
    struct Case {
        int wantedWidth, wantedHeight, chosenWidth, chosenHeight;
    };
    // Both dimensions must be covered: 330x200 is lower than 320x240 but wider, so it moves on to
    // 640x480. Nothing covers 640x481, which falls back to the largest size.
    const Case cases[] = {{320, 240, 320, 240}, {352, 288, 640, 480}, {800, 600, 640, 480},
                          {160, 120, 160, 120}, {1, 1, 160, 120},     {640, 481, 640, 480},
                          {330, 200, 640, 480}};
    for (const Case& c : cases) {
        // Listed unsorted, as a driver may.
        std::vector<media::Capability> caps = {{V4L2_PIX_FMT_YUYV, 640, 480},
                                               {V4L2_PIX_FMT_YUYV, 160, 120},
                                               {V4L2_PIX_FMT_YUYV, 320, 240}};
        const media::Capability* chosen =
            media::chooseCapability(caps, c.wantedWidth, c.wantedHeight);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(chosen->width, c.chosenWidth) << c.wantedWidth << "x" << c.wantedHeight;
        EXPECT_EQ(chosen->height, c.chosenHeight) << c.wantedWidth << "x" << c.wantedHeight;
    }
    // An empty list is the case without a fallback, so callers have to expect nullptr.
    std::vector<media::Capability> none;
    EXPECT_EQ(media::chooseCapability(none, 320, 240), nullptr);
    // Equal sizes keep the device's order of formats.
    std::vector<media::Capability> two = {{V4L2_PIX_FMT_MJPEG, 640, 480},
                                          {V4L2_PIX_FMT_YUYV, 640, 480}};
    EXPECT_EQ(media::chooseCapability(two, 320, 240)->pixelFormat, V4L2_PIX_FMT_MJPEG);
}

TEST(CapturePlacement, TheFourRulesAndTheirOffsets) {
    struct Case {
        // dw and dh are the device's size, ww and wh the wanted one. The expected values are the
        // copied size, the offset in the source and the offset in the destination. For 640x480
        // into 800x600 the destination offset is (800 - 640) / 2 = 80 and (600 - 480) / 2 = 60.
        int dw, dh, ww, wh;
        media::Placement expected;
    };
    // Vertical offsets are counted from the bottom row, as in a bitmap: an odd
    // difference leaves the extra row at the top.
    const Case cases[] = {
        {640, 480, 352, 288, {352, 288, 144, 96, 0, 0}},   // both larger: centre crop
        {640, 480, 320, 480, {320, 480, 160, 0, 0, 0}},    // wider, same height
        {640, 240, 320, 480, {320, 240, 160, 0, 0, 120}},  // wider, lower: centred rows
        {320, 480, 640, 240, {320, 240, 0, 120, 160, 0}},  // narrower, taller: centred columns
        {640, 480, 800, 600, {640, 480, 0, 0, 80, 60}},    // both smaller: centred
        {640, 481, 640, 480, {640, 480, 0, 1, 0, 0}},      // odd difference
        {640, 480, 640, 481, {640, 480, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        const media::Placement p = media::placeFrame(c.dw, c.dh, c.ww, c.wh);
        EXPECT_EQ(p.copyWidth, c.expected.copyWidth);
        EXPECT_EQ(p.copyHeight, c.expected.copyHeight);
        EXPECT_EQ(p.sourceX, c.expected.sourceX) << c.dw << "x" << c.dh << "->" << c.ww;
        EXPECT_EQ(p.sourceTop, c.expected.sourceTop) << c.dw << "x" << c.dh << "->" << c.ww;
        EXPECT_EQ(p.destX, c.expected.destX) << c.dw << "x" << c.dh << "->" << c.ww;
        EXPECT_EQ(p.destTop, c.expected.destTop) << c.dw << "x" << c.dh << "->" << c.ww;
    }
}

// --- the test camera through the capture object --------------------------------

class TestCameraCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        capture = std::make_unique<media::VideoCapture>(io, clock, false);
        // The count goes in as the capacity of entries and comes back as the number listed. The
        // fake device layer has no cameras, so the test pattern is entry 0.
        int32_t count = 10;
        char16_t entries[10 * 256];
        ASSERT_EQ(capture->refreshDeviceList(entries, &count, true), 1);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(names(entries, 1)[0], u"Parla test pattern");
        ASSERT_EQ(capture->selectDevice(0), 1);
    }

    // The cast is unchecked, so this may be used only while the test camera is the selected
    // device. The source stays usable after a stop or a refused start, and tests rely on that to
    // show that nothing more is delivered.
    media::TestSource& source() {
        return *static_cast<media::TestSource*>(capture->sourceForTest());
    }

    // Member order matters. The setting exists before SetUp() lists the devices, and destruction
    // runs in reverse, so the capture goes before the frames, clock and device layer it refers to.
    TestCameraSetting setting{"pattern:640x480,320x240,160x120@30"};
    FakeV4l2 io;  // no cameras
    // Starting away from 0 makes the check for an elapsed time of 0.0 on the first frame
    // meaningful: the time has to be relative to the capture, not the raw clock value.
    platform::ManualClock clock{1000};
    Frames frames;  // outlives the capture
    std::unique_ptr<media::VideoCapture> capture;
};

TEST_F(TestCameraCapture, DeliversTheWantedSizeCroppedOrCentredWithBlackMargins) {
    struct Case {
        int width, height, bits, sourceWidth, sourceHeight;
    };
    const Case cases[] = {{320, 240, 24, 320, 240}, {352, 288, 24, 640, 480},
                          {800, 600, 24, 640, 480}, {352, 288, 16, 640, 480},
                          {800, 600, 16, 640, 480}, {640, 480, 32, 640, 480},
                          {176, 144, 32, 320, 240}, {160, 100, 24, 160, 120},
                          {330, 240, 24, 640, 480},  // an odd column offset: 155
                          {330, 200, 16, 640, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                     std::to_string(c.bits));
        VIDEOINFOHEADER want = wantedFormat(c.width, c.height, c.bits);
        // There is no stop between the cases, so from the second one on this is a restart. It also
        // resets the pattern counter, which is why each case can compare with frame 0.
        ASSERT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
        EXPECT_EQ(source().format().width, c.sourceWidth);
        EXPECT_EQ(source().format().height, c.sourceHeight);
        frames.pictures.clear();
        source().produceFrame();
        ASSERT_EQ(frames.pictures.size(), 1u);
        const auto& pic = frames.pictures[0];
        // The expected size includes the row padding: 330x240 at 24 bits gives 992 * 240 = 238080
        // bytes.
        const int stride = (c.width * c.bits / 8 + 3) & ~3;
        ASSERT_EQ(pic.size(), static_cast<std::size_t>(stride) * c.height);

        // The source's frame 0, and where it lands.
        std::vector<std::uint8_t> yuyv(static_cast<std::size_t>(c.sourceWidth) * c.sourceHeight *
                                       2);
        media::drawTestPattern(yuyv.data(), c.sourceWidth, c.sourceHeight, 0);
        const media::Placement p =
            media::placeFrame(c.sourceWidth, c.sourceHeight, c.width, c.height);
        // At 16 bits a channel loses its low three bits, up to 7, on top of the rounding
        // difference of 2 allowed at the other depths.
        const int tolerance = c.bits == 16 ? 9 : 2;
        int mismatches = 0, margins = 0;
        // A step of 3 keeps the loop short and still visits even and odd columns, so both luma
        // samples of a YUYV pair are compared.
        for (int y = 0; y < c.height; y += 3) {
            for (int x = 0; x < c.width; x += 3) {
                const Rgb got = picturePixel(pic, c.width, c.height, c.bits, x, y);
                // Maps a delivered pixel back to its source pixel: for 640x480 into 352x288, (0,
                // 0) comes from (144, 96). The vertical offsets count from the bottom while y
                // counts from the top. The two agree here because the height differences in the
                // table are even; a case with an odd one would be a row off.
                const int sx = x - p.destX + p.sourceX;
                const int sy = y - p.destTop + p.sourceTop;
                const bool inside = x >= p.destX && x < p.destX + p.copyWidth && y >= p.destTop &&
                                    y < p.destTop + p.copyHeight;
                if (!inside) {
                    ++margins;
                    // Margins must be exactly black; the colour tolerance does not apply to them.
                    mismatches += got.r != 0 || got.g != 0 || got.b != 0;
                } else if (!near(got, yuyvPixel(yuyv, c.sourceWidth, sx, sy), tolerance)) {
                    ++mismatches;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
        // Margins appear exactly when the wanted picture exceeds the source in at least one
        // direction. A pure crop must have none.
        EXPECT_EQ(margins > 0, c.width > c.sourceWidth || c.height > c.sourceHeight);
        EXPECT_EQ(media::readCounter(pic.data(), c.width, c.height, c.bits, true), 0);
    }
}

TEST_F(TestCameraCapture, SixteenBitPicturesKeepTheirColoursThroughTheXvidCodec) {
    // What the session library does at 640x480: 16-bit pictures into XVID as BI_RGB.
    VIDEOINFOHEADER want = wantedFormat(640, 480, 16);
    ASSERT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
    source().produceFrame();
    ASSERT_EQ(frames.pictures.size(), 1u);
    OsmoHandle enc = OsmoCreateVideoCodec(OSMO_FOURCC('X', 'V', 'I', 'D'));
    OsmoHandle dec = OsmoCreateVideoCodec(OSMO_FOURCC('X', 'V', 'I', 'D'));
    // wantedFormat() leaves biSizeImage at 0, so each raw header gets its own: 614400 bytes at 16
    // bits and 921600 at 24. Encoding takes the 16-bit layout and decoding gives the 24-bit one,
    // so a wrong reading of the 16-bit pixels shows up as wrong colours.
    BITMAPINFOHEADER raw16 = want.bmiHeader;
    raw16.biSizeImage = 640 * 480 * 2;
    BITMAPINFOHEADER raw24 = raw16;
    raw24.biBitCount = 24;
    raw24.biSizeImage = 640 * 480 * 3;
    BITMAPINFOHEADER coded = raw16;
    coded.biCompression = OSMO_FOURCC('X', 'V', 'I', 'D');
    ASSERT_EQ(OsmoInitializeVideoCodec(enc, 1, &raw16, sizeof raw16, &coded, sizeof coded, 2000000,
                                       4, 40),
              1);
    ASSERT_EQ(OsmoInitializeVideoCodec(dec, 0, &raw24, sizeof raw24, &coded, sizeof coded, 0, 0, 0),
              1);
    std::vector<std::uint8_t> out(640 * 480 * 3), picture(640 * 480 * 3);
    // n carries the capacity of out into the encoder and the coded length back. The decoder then
    // gets exactly that many bytes.
    int32_t n = static_cast<int32_t>(out.size()), key = 0;
    ASSERT_EQ(OsmoVideoCodecEncode(enc, frames.pictures[0].data(), raw16.biSizeImage, out.data(),
                                   &n, &key),
              1);
    int32_t length = static_cast<int32_t>(picture.size());
    ASSERT_EQ(OsmoVideoCodecDecode(dec, out.data(), n, picture.data(), &length, 0), 1);
    OsmoDestroyVideoCodec(enc);
    OsmoDestroyVideoCodec(dec);
    std::vector<std::uint8_t> yuyv(640 * 480 * 2);
    media::drawTestPattern(yuyv.data(), 640, 480, 0);
    for (int bar = 0; bar < 8; ++bar) {
        // Eight bars of 80 pixels: sampling starts from the middle, 40, 120 and so on, well away
        // from the edges where lossy coding mixes neighbouring colours. The tolerance of 20 covers
        // that loss and the five-bit channels.
        const int x = bar * 80 + 40;
        const Rgb expected = yuyvPixel(yuyv, 640, x + 1, 60);
        const Rgb got = picturePixel(picture, 640, 480, 24, x + 1, 60);
        EXPECT_TRUE(near(got, expected, 20))
            << "bar " << bar << ": " << got.r << "," << got.g << "," << got.b << " for "
            << expected.r << "," << expected.g << "," << expected.b;
    }
}

TEST_F(TestCameraCapture, TenFramesPerSecondFromThirtyGivesEveryThird) {
    struct Case {
        std::int64_t avgTimePerFrame;
        std::size_t delivered;
    };
    // Frame times in 100 ns units: 1000000 is 100 ms and passes frames 0, 3, 6 and so on, 2000000
    // is 200 ms and passes each sixth, and 0 sets no limit. With 333333 all 30 must pass although
    // the clock steps are whole milliseconds and some are only 33 ms, slightly under the interval.
    for (const Case& c : {Case{1000000, 10}, Case{0, 30}, Case{333333, 30}, Case{2000000, 5}}) {
        VIDEOINFOHEADER want = wantedFormat(320, 240, 24, c.avgTimePerFrame);
        frames.pictures.clear();
        frames.elapsed.clear();
        ASSERT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
        // Taken from the clock as the previous case left it, so time never runs backwards from one
        // case to the next.
        const std::int64_t start = clock.nowMs();
        for (int i = 0; i < 30; ++i) {
            // Integer division gives 0, 33, 66, 100, 133 and so on, so each third frame falls on a
            // full 100 ms.
            clock.set(start + i * 100 / 3);  // 30 frames per second
            source().produceFrame();
        }
        EXPECT_EQ(frames.pictures.size(), c.delivered) << c.avgTimePerFrame;
        ASSERT_FALSE(frames.elapsed.empty());
        EXPECT_EQ(frames.elapsed[0], 0.0);
        // Each delivered picture carries the counter of the frame it came from.
        for (std::size_t i = 0; i < frames.pictures.size(); ++i) {
            const std::int64_t counter =
                media::readCounter(frames.pictures[i].data(), 320, 240, 24, true);
            // Turns the elapsed time back into a frame number. Rounding absorbs the truncated
            // milliseconds: 66 ms gives 1.98, which is frame 2.
            EXPECT_EQ(counter, std::lround(frames.elapsed[i] * 30 / 1000.0));
        }
    }
}

TEST_F(TestCameraCapture, StartRefusesWhatItCannotDeliver) {
    struct Case {
        int width, height, bits, result;
    };
    // 5000x10 at 16 bits is only 100000 bytes, so it is refused for its width and not for its
    // size. A negative height, the bitmap notation for top-down, is refused as well. The accepted
    // case stands last so that a capture is running when the loop ends.
    const Case cases[] = {
        {320, 240, 8, 0},  {320, 240, 12, 0},  {320, 240, 0, 0},  {0, 240, 24, 0},
        {320, 0, 24, 0},   {320, -240, 24, 0}, {800, 600, 32, 0},  // 1 920 000 bytes
        {5000, 10, 16, 0}, {800, 600, 24, 1},                      // 1 440 000 bytes fit
    };
    for (const Case& c : cases) {
        VIDEOINFOHEADER want = wantedFormat(c.width, c.height, c.bits);
        frames.pictures.clear();
        EXPECT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &want, &frames),
                  c.result)
            << c.width << "x" << c.height << "x" << c.bits;
        source().produceFrame();
        EXPECT_EQ(frames.pictures.size(), c.result == 1 ? 1u : 0u) << "nothing runs after a 0";
    }
    // The last case left a capture running. A start without a format returns 0 and must also end
    // that capture, which the missing delivery shows.
    EXPECT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, nullptr, &frames), 0);
    EXPECT_EQ(capture->deliveryForTest(), nullptr);
}

TEST_F(TestCameraCapture, AStartWhileCapturingRestartsWithTheNewFormat) {
    VIDEOINFOHEADER small = wantedFormat(160, 120, 24);
    VIDEOINFOHEADER large = wantedFormat(640, 480, 16);
    ASSERT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &small, &frames), 1);
    source().produceFrame();
    // Deliberately no stop before this start. The same Frames collects from both runs, so the two
    // picture sizes show which format was in force for each.
    ASSERT_EQ(capture->startCapture(nullptr, nullptr, Frames::callback, &large, &frames), 1);
    EXPECT_EQ(source().format().width, 640);
    source().produceFrame();
    ASSERT_EQ(frames.pictures.size(), 2u);
    EXPECT_EQ(frames.pictures[0].size(), 160u * 120 * 3);
    EXPECT_EQ(frames.pictures[1].size(), 640u * 480 * 2);
    EXPECT_EQ(media::readCounter(frames.pictures[1].data(), 640, 480, 16, true), 0)
        << "a restart starts the counter again";
    EXPECT_EQ(capture->stopCapture(), 1);
    source().produceFrame();
    EXPECT_EQ(frames.pictures.size(), 2u) << "nothing after the stop";
    EXPECT_EQ(capture->stopCapture(), 1) << "stopping twice is fine";
}

TEST_F(TestCameraCapture, TheCallbackCannotStopOrDestroyTheCaptureThatRunsIt) {
    struct Reentry {
        OsmoHandle handle;
        std::mutex mutex;
        // One entry for each call in the callback, in the order they are made. An empty vector
        // means that the first frame has not arrived yet.
        std::vector<int> results;  // guarded by mutex; of the first frame
        static void callback(double, const void*, std::int32_t, void* user) {
            auto* r = static_cast<Reentry*>(user);
            std::lock_guard lock(r->mutex);
            // Later frames return here, so the calls run once while the capture goes on until the
            // test stops it from outside.
            if (!r->results.empty()) {
                return;
            }
            int32_t count = 5;
            // A valid format, so a refused start can only come from being called inside the
            // callback.
            VIDEOINFOHEADER want = wantedFormat(160, 120, 24);
            // A braced list is evaluated from left to right, so count is read after the refresh
            // has had its chance to change it. It goes in as 5, and the test expects 0 back.
            r->results = {OsmoVideoStopCapture(r->handle),
                          OsmoVideoStartCapture(r->handle, nullptr, nullptr, callback, &want, r),
                          OsmoSelectVideoDevice(r->handle, 0),
                          OsmoRefreshVideoDeviceList(r->handle, nullptr, &count, 1),
                          count,
                          OsmoVideoDeviceConfig(r->handle, nullptr),
                          OsmoVideoPreviewWndResize(r->handle, nullptr, nullptr),
                          OsmoDestroyVideo(r->handle)};
        }
    };
    // Replaces the fixture's setting and must come before the refresh, which reads it. The
    // fixture's own capture plays no part in this test.
    TestCameraSetting pattern("pattern:160x120@50");
    Reentry r;
    r.handle = OsmoCreateVideo();
    int32_t count = 10;
    ASSERT_EQ(OsmoRefreshVideoDeviceList(r.handle, nullptr, &count, 1), 1);
    // The test camera is listed after any cameras the machine has, so it is the last entry.
    ASSERT_EQ(OsmoSelectVideoDevice(r.handle, count - 1), 1);
    VIDEOINFOHEADER want = wantedFormat(160, 120, 24, 0);
    ASSERT_EQ(OsmoVideoStartCapture(r.handle, nullptr, nullptr, Reentry::callback, &want, &r), 1);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto done = [&] {
        std::lock_guard lock(r.mutex);
        return !r.results.empty();
    };
    // Waits in real time because this handle delivers on its own thread. If no frame comes,
    // results stays empty and the comparison below fails.
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(OsmoVideoStopCapture(r.handle), 1) << "alive and stoppable from outside";
    // Read without the lock, which is fine once the stop has returned. Inside the callback, stop
    // gives 0; start, select, refresh, settings and preview give -1. Destroy reports 1 although
    // the handle stays alive, which the successful stop just above proves.
    EXPECT_EQ(r.results, (std::vector<int>{0, -1, -1, -1, 0, -1, -1, 1}));
    EXPECT_EQ(OsmoDestroyVideo(r.handle), 1);
}

TEST_F(TestCameraCapture, PreviewGoesIntoTheSurfaceAtItsPosition) {
    // The fill colour marks pixels that nobody has drawn on.
    platform::ImageSurface surface(400, 300, 0x00FF00FF);
    VIDEOINFOHEADER want = wantedFormat(160, 120, 24);
    EXPECT_EQ(capture->previewResize(&surface, nullptr), -1) << "not capturing";
    OsmoPreviewPosition at{20, 10, 160, 120};
    ASSERT_EQ(capture->startCapture(&surface, &at, Frames::callback, &want, &frames), 1);
    source().produceFrame();
    // The code's centre block row 0 column 0 is black for counter 0; the border grey.
    EXPECT_EQ(surface.pixel(5, 5), 0x00FF00FFu) << "outside the position";
    // (100, 70) is the middle of the 160x120 preview placed at (20, 10). After the move the same
    // point of the preview is (280, 210).
    EXPECT_NE(surface.pixel(20 + 80, 10 + 60), 0x00FF00FFu);
    OsmoPreviewPosition moved{200, 150, 160, 120};
    // The new position is used by the next frame, so the check comes after another produceFrame().
    EXPECT_EQ(capture->previewResize(&surface, &moved), 1);
    source().produceFrame();
    EXPECT_NE(surface.pixel(200 + 80, 150 + 60), 0x00FF00FFu);
    EXPECT_EQ(capture->previewResize(nullptr, nullptr), 1) << "preview hidden";
}

// --- results of the exports ------------------------------------------------------

TEST(VideoCaptureExports, ResultsWithoutDevicesAndForBadArguments) {
    OsmoHandle v = OsmoCreateVideo();
    ASSERT_NE(v, nullptr);
    int32_t count = 10;
    char16_t entries[10 * 256];
    ASSERT_EQ(OsmoRefreshVideoDeviceList(v, entries, &count, 1), 1);
    // These handles use the machine's real devices, so the number is not fixed. As an index it is
    // one past the end, which makes it the smallest invalid one.
    const int32_t cameras = count;  // whatever this machine has
    EXPECT_EQ(OsmoSelectVideoDevice(v, cameras), 0);
    EXPECT_EQ(OsmoSelectVideoDevice(v, -1), 0);
    VIDEOINFOHEADER want = wantedFormat(320, 240, 24);
    // Both selections failed, so no device is chosen and the start returns -2 before any frame can
    // reach the callback. That is why a null user pointer is acceptable here.
    EXPECT_EQ(OsmoVideoStartCapture(v, nullptr, nullptr, Frames::callback, &want, nullptr), -2);
    EXPECT_EQ(OsmoVideoDeviceConfig(v, nullptr), -3);
    EXPECT_EQ(OsmoVideoPreviewWndResize(v, nullptr, nullptr), -1);
    EXPECT_EQ(OsmoVideoStopCapture(v), 1);
    EXPECT_EQ(OsmoRefreshVideoDeviceList(v, nullptr, nullptr, 0), 1);
    EXPECT_EQ(OsmoDestroyVideo(v), 1);
    // A null handle gives 0 from these calls, except for the preview resize, which gives -1 just
    // as it does on an idle capture.
    EXPECT_EQ(OsmoRefreshVideoDeviceList(nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(OsmoSelectVideoDevice(nullptr, 0), 0);
    EXPECT_EQ(OsmoVideoStartCapture(nullptr, nullptr, nullptr, nullptr, &want, nullptr), 0);
    EXPECT_EQ(OsmoVideoStopCapture(nullptr), 0);
    EXPECT_EQ(OsmoVideoDeviceConfig(nullptr, nullptr), 0);
    EXPECT_EQ(OsmoVideoPreviewWndResize(nullptr, nullptr, nullptr), -1);
}

TEST(VideoCaptureExports, TheTestCameraRunsAtItsRateWithACounterThatCounts) {
    OsmoHandle v = OsmoCreateVideo();
    int32_t count = 10;
    char16_t entries[10 * 256];
    ASSERT_EQ(OsmoRefreshVideoDeviceList(v, entries, &count, 1), 1);
    const int32_t cameras = count;
    {
        TestCameraSetting setting("pattern:320x240@50");
        // The previous call wrote the number of devices into count, so the capacity has to be set
        // again before each refresh.
        count = 10;
        ASSERT_EQ(OsmoRefreshVideoDeviceList(v, entries, &count, 0), 1);
        EXPECT_EQ(count, cameras) << "the cached list without force";
        count = 10;
        ASSERT_EQ(OsmoRefreshVideoDeviceList(v, entries, &count, 1), 1);
        ASSERT_EQ(count, cameras + 1) << "listed after the cameras";
        EXPECT_EQ(names(entries, count).back(), u"Parla test pattern");
    }
    ASSERT_EQ(OsmoSelectVideoDevice(v, cameras), 1) << "the setting is read when listing";
    EXPECT_EQ(OsmoVideoDeviceConfig(v, nullptr), -1) << "the test camera has no settings";
    Frames frames;
    // 200000 is 20 ms, the interval of the 50 frames per second in the setting.
    VIDEOINFOHEADER want = wantedFormat(320, 240, 24, 200000);
    ASSERT_EQ(OsmoVideoStartCapture(v, nullptr, nullptr, Frames::callback, &want, &frames), 1);
    ASSERT_TRUE(frames.waitFor(5));
    EXPECT_EQ(OsmoVideoStopCapture(v), 1);
    const std::size_t seen = frames.count();
    // Three frame intervals, long enough for a source that was still running to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(frames.count(), seen) << "nothing after the stop returned";
    std::int64_t last = -1;
    for (std::size_t i = 0; i < seen; ++i) {
        const std::int64_t counter =
            media::readCounter(frames.pictures[i].data(), 320, 240, 24, true);
        // Strictly increasing but not necessarily by one: frames may be dropped on a busy machine,
        // but never repeated or reordered.
        EXPECT_GT(counter, last);
        last = counter;
        if (i > 0) {
            EXPECT_GE(frames.elapsed[i], frames.elapsed[i - 1]);
        }
    }
    EXPECT_EQ(OsmoDestroyVideo(v), 1);
}

// --- the fake V4L2 camera ----------------------------------------------------------

// Fills a YUYV frame with the test pattern of counter n.
void patternFiller(std::uint8_t* buffer, std::size_t, const v4l2_pix_format& f, int n) {
    // Writes rows without padding and ignores bytesperline, so it fits only formats whose rows are
    // exactly width * 2 bytes. The counter lets a test rebuild the same picture for comparison.
    media::drawTestPattern(buffer, static_cast<int>(f.width), static_cast<int>(f.height),
                           static_cast<std::uint32_t>(n));
}

// Offers only 640x480 and 320x240, so a request for 352x288 has to be cropped from the larger.
FakeV4l2::Node camera(const std::string& path, const std::string& card) {
    return FakeV4l2::Node{
        path, card, FakeV4l2::kCamera, {{V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}}}}};
}

TEST(V4l2Capture, ListsCaptureNodesByCardNameUpToTheCapacity) {
    FakeV4l2 io;
    // The metadata node shares its card name with the first camera, so it must be told apart by
    // its capabilities. Of the five nodes two qualify, and the test camera makes three.
    io.nodes = {camera("/dev/video0", "Front Camera"),
                {"/dev/video1", "Front Camera", V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}},
                {"/dev/video2", "Encoder", V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING, {}},
                {"/dev/video3", "Grabber", V4L2_CAP_VIDEO_CAPTURE, {}},  // no streaming
                camera("/dev/video4", "USB \xE6\x91\x84\xE5\x83\x8F")};
    platform::ManualClock clock;
    TestCameraSetting setting("pattern");
    media::VideoCapture capture(io, clock, false);
    char16_t entries[10 * 256];
    // Filled with a visible character so that a missing terminator would show up in the names.
    std::fill(std::begin(entries), std::end(entries), u'#');
    int32_t count = 10;
    // Nothing has been listed yet, so even a call without force has to query the devices.
    ASSERT_EQ(capture.refreshDeviceList(entries, &count, false), 1);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(names(entries, 3), (std::vector<std::u16string>{u"Front Camera", u"USB \u6444\u50CF",
                                                              u"Parla test pattern"}));
    EXPECT_EQ(entries[256 + 6], u'\0') << "each name ends in its own 512-byte entry";
    // A null buffer is allowed and still yields the count. The capacity also limits what can be
    // selected: with 2 the test camera drops off the end and index 2 is refused.
    count = 2;
    ASSERT_EQ(capture.refreshDeviceList(nullptr, &count, true), 1);
    EXPECT_EQ(count, 2) << "the capacity given";
    EXPECT_EQ(capture.selectDevice(2), 0);

    io.nodes.clear();
    for (int i = 0; i < 12; ++i) {
        io.nodes.push_back(camera("/dev/video" + std::to_string(i), "Cam " + std::to_string(i)));
    }
    // Claims more room than entries has. The limit of ten keeps the call inside the buffer, and
    // here it also pushes out the test camera, as the twelve cameras come first.
    count = 20;
    ASSERT_EQ(capture.refreshDeviceList(entries, &count, true), 1);
    EXPECT_EQ(count, 10) << "never more than ten";
    EXPECT_EQ(names(entries, 10)[9], u"Cam 9");
    EXPECT_EQ(capture.selectDevice(10), 0);
}

TEST(V4l2Capture, SetsTheChosenSizeAndRateAndStreamsConvertedFrames) {
    FakeV4l2 io;
    io.nodes = {camera("/dev/video0", "Cam A"), camera("/dev/video1", "Cam B"),
                camera("/dev/video2", "Cam C")};
    io.filler = patternFiller;
    platform::ManualClock clock;
    Frames frames;  // outlives the capture
    media::VideoCapture capture(io, clock, false);
    EXPECT_EQ(capture.selectDevice(10), 0) << "index 10 of 3";
    EXPECT_EQ(capture.deviceConfig(), -3);
    // No refresh comes first: selecting has to find the devices by itself.
    ASSERT_EQ(capture.selectDevice(1), 1);
    VIDEOINFOHEADER want = wantedFormat(352, 288, 24, 400000);
    ASSERT_EQ(capture.startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
    EXPECT_EQ(io.currentFormat().width, 640u);
    EXPECT_EQ(io.currentFormat().pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(io.timePerFrame.numerator, 1u);
    EXPECT_EQ(io.timePerFrame.denominator, 25u);
    // The clock stands still, so only the first of the three frames is sure to pass the rate
    // limit, and the wait asks for just one.
    io.push(3);
    ASSERT_TRUE(frames.waitFor(1)) << "the first frame always passes";
    EXPECT_EQ(capture.stopCapture(), 1);
    EXPECT_EQ(io.streamOffs, 1);
    EXPECT_EQ(io.mapped, 0) << "every buffer unmapped";
    EXPECT_EQ(io.freedBuffers, 1);
    std::vector<std::uint8_t> yuyv(640 * 480 * 2);
    media::drawTestPattern(yuyv.data(), 640, 480, 0);
    const auto& pic = frames.pictures[0];
    for (int y = 0; y < 288; y += 11) {
        for (int x = 0; x < 352; x += 7) {
            ASSERT_TRUE(near(picturePixel(pic, 352, 288, 24, x, y),
                             yuyvPixel(yuyv, 640, x + 144, y + 96), 2))
                << x << "," << y;
        }
    }
    // The rate: frames one frame interval apart all pass.
    frames.pictures.clear();
    ASSERT_EQ(capture.startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
    // Each frame must arrive before the clock advances by 40 ms; otherwise it could be timed with
    // a later value and the rate check would mean nothing.
    for (int i = 0; i < 4; ++i) {
        io.push(1);
        ASSERT_TRUE(frames.waitFor(static_cast<std::size_t>(i) + 1));
        clock.advance(40);
    }
    // Counts over both starts of this test, one stream start for each. The second capture is still
    // running and ends with the capture object, which is destroyed before frames, clock and io.
    EXPECT_EQ(io.streamOns, 2);

    // The standard command true serves as a settings program that certainly starts. A name that
    // cannot be found must give -1.
    ASSERT_EQ(OsmoSetSetting("VideoConfigProgram", "true"), 1);
    EXPECT_EQ(capture.deviceConfig(), 1);
    ASSERT_EQ(OsmoSetSetting("VideoConfigProgram", "parla-no-such-settings-program"), 1);
    EXPECT_EQ(capture.deviceConfig(), -1);
    EXPECT_EQ(OsmoSetSetting("VideoConfigProgram", nullptr), 1);
}

TEST(V4l2Capture, OtherCameraFormatsGoThroughLibv4lconvert) {
    FakeV4l2 io;
    io.nodes = {
        {"/dev/video0", "RGB Cam", FakeV4l2::kCamera, {{V4L2_PIX_FMT_RGB24, {{320, 240}}}}}};
    // Red left half, blue right half, in RGB byte order.
    io.filler = [](std::uint8_t* b, std::size_t, const v4l2_pix_format& f, int) {
        for (std::uint32_t y = 0; y < f.height; ++y) {
            for (std::uint32_t x = 0; x < f.width; ++x) {
                std::uint8_t* p = b + y * f.bytesperline + x * 3;
                const bool left = x < f.width / 2;
                // Red and blue differ strongly, so swapped channels show. Green is the row number,
                // so a picture that is upside down shows as well; 240 rows fit in a byte.
                p[0] = left ? 200 : 10;
                p[1] = static_cast<std::uint8_t>(y);
                p[2] = left ? 10 : 200;
            }
        }
    };
    platform::ManualClock clock;
    Frames frames;
    media::VideoCapture capture(io, clock, false);
    ASSERT_EQ(capture.selectDevice(0), 1);
    VIDEOINFOHEADER want = wantedFormat(320, 240, 32);
    ASSERT_EQ(capture.startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
    io.push(1);
    ASSERT_TRUE(frames.waitFor(1));
    capture.stopCapture();
    const auto& pic = frames.pictures[0];
    const Rgb topLeft = picturePixel(pic, 320, 240, 32, 10, 0);
    const Rgb bottomRight = picturePixel(pic, 320, 240, 32, 300, 239);
    // The tolerance is 0 because changing RGB to 32 bits only reorders bytes. Row 0 must have
    // green 0 and row 239 green 239.
    EXPECT_TRUE(near(topLeft, {200, 0, 10}, 0)) << topLeft.r << " " << topLeft.g;
    EXPECT_TRUE(near(bottomRight, {10, 239, 200}, 0)) << bottomRight.r << " " << bottomRight.g;
}

// --- the test camera's file source ---------------------------------------------------

TEST(TestCameraFile, HeadersAndFramesLoopingAtTheEnd) {
    struct Case {
        const char* line;
        bool ok;
    };
    // The rate and the colour space may be left out, but what is given must be valid: 8-bit 4:2:0
    // only, no zero denominator, and numbers that are digits to the end, so 17x6 is not read as
    // 17.
    const Case cases[] = {{"YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg", true},
                          {"YUV4MPEG2 W176 H144", true},
                          {"YUV4MPEG2 W176 H144 F30000:1001 C420mpeg2 XYSCSS=420MPEG2", true},
                          {"YUV4MPEG2 W176 H144 C422", false},
                          {"YUV4MPEG2 W176 H144 C420p10", false},
                          {"YUV4MPEG2 W176 H144 Cmono", false},
                          {"YUV4MPEG2 W0 H144", false},
                          {"YUV4MPEG2 W99999 H144", false},
                          {"YUV4MPEG2 W176 H-2", false},
                          {"YUV4MPEG2 W176 H144 F25:0", false},
                          {"YUV4MPEG2 W17x6 H144", false},
                          {"YUV4MPEG W176 H144", false},
                          {"", false}};
    for (const Case& c : cases) {
        media::Y4mHeader h;
        EXPECT_EQ(media::parseY4mHeader(c.line, &h), c.ok) << c.line;
    }

    // A writable array, since mkstemp replaces the X characters in place with the name it created.
    char path[] = "/tmp/osmo-y4m-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << "YUV4MPEG2 W176 H144 F25:1 C420jpeg\n";
        for (int luma : {60, 200}) {
            out << "FRAME\n";
            // A flat grey frame: 176 * 144 = 25344 luma bytes, then two chroma planes of 88 * 72
            // at the neutral value 128. The two luma values tell the frames apart.
            out << std::string(176 * 144, static_cast<char>(luma))
                << std::string(2 * 88 * 72, static_cast<char>(128));
        }
        out << "FRAME\n" << std::string(100, '\0');  // cut short: ignored
    }
    const std::string value = path;
    TestCameraSetting setting(value.c_str());
    FakeV4l2 io;
    platform::ManualClock clock;
    Frames frames;
    media::VideoCapture capture(io, clock, false);
    char16_t entries[256];
    int32_t count = 1;
    ASSERT_EQ(capture.refreshDeviceList(entries, &count, true), 1);
    ASSERT_EQ(count, 1);
    // Only the first 16 characters are compared, because the rest of the name is not the same in
    // each run.
    EXPECT_EQ(names(entries, 1)[0].substr(0, 16), u"Parla test file ");
    ASSERT_EQ(capture.selectDevice(0), 1);
    // A frame time of 0 turns the rate limit off. The clock does not move in this test, so a limit
    // would hold back the frames after the first.
    VIDEOINFOHEADER want = wantedFormat(176, 144, 24, 0);
    ASSERT_EQ(capture.startCapture(nullptr, nullptr, Frames::callback, &want, &frames), 1);
    auto* source = static_cast<media::TestSource*>(capture.sourceForTest());
    for (int i = 0; i < 4; ++i) {
        source->produceFrame();
    }
    ASSERT_EQ(frames.pictures.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const Rgb p = picturePixel(frames.pictures[i], 176, 144, 24, 88, 72);
        // The expected greys are 51, 214, 51, 214. If the incomplete third frame were played, the
        // third picture would break this alternation.
        EXPECT_TRUE(near(p, fromYuv(i % 2 == 0 ? 60 : 200, 128, 128), 2)) << i;
    }
    capture.stopCapture();
    unlink(path);
    // The entry is still in the list, so this is -1 for a device that cannot be opened, as opposed
    // to 0 for an index that does not exist.
    EXPECT_EQ(capture.selectDevice(0), -1) << "the file is gone";
}

}  // namespace

}  // namespace parla::media::test
