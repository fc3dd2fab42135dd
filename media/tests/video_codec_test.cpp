#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/Osmo.h"
#include "media/tests/TestImage.h"

namespace {

using namespace osmo_test;

constexpr uint32_t kXvid = OSMO_FOURCC('X', 'V', 'I', 'D');
constexpr uint32_t kMp42 = OSMO_FOURCC('M', 'P', '4', '2');
constexpr uint32_t kWmv3 = OSMO_FOURCC('W', 'M', 'V', '3');

struct VideoCodecHandle {
    explicit VideoCodecHandle(uint32_t fourcc) : h(OsmoCreateVideoCodec(fourcc)) {}
    ~VideoCodecHandle() { OsmoDestroyVideoCodec(h); }
    OsmoHandle h;
};

TEST(VideoCodecFactory, KnowsTheThreeCodesOnly) {
    for (uint32_t code : {kXvid, kMp42, kWmv3}) {
        VideoCodecHandle c(code);
        EXPECT_NE(c.h, nullptr);
    }
    for (uint32_t code : {0u, OSMO_FOURCC('x', 'v', 'i', 'd'), OSMO_FOURCC('H', '2', '6', '4'),
                          OSMO_FOURCC('W', 'M', 'V', '2')}) {
        EXPECT_EQ(OsmoCreateVideoCodec(code), nullptr) << std::hex << code;
    }
}

TEST(OsmoHandles, AHandleOfOneFamilyIsRefusedByAnother) {
    VideoCodecHandle video(kXvid);
    OsmoHandle audioCodec = OsmoCreateAudioCodec(3);
    OsmoHandle jitter = OsmoCreateSJitter();
    OsmoHandle capture = OsmoCreateVideo();
    ASSERT_NE(audioCodec, nullptr);
    ASSERT_NE(capture, nullptr);

    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    BITMAPINFOHEADER coded = codedHeader(320, 240, kXvid);
    EXPECT_EQ(OsmoInitializeVideoCodec(audioCodec, 1, &raw, sizeof raw, &coded, sizeof coded,
                                       300000, 4, 40),
              0);
    EXPECT_EQ(
        OsmoInitializeVideoCodec(capture, 1, &raw, sizeof raw, &coded, sizeof coded, 300000, 4, 40),
        0);
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = 1;
    pcm.nChannels = 2;
    pcm.nSamplesPerSec = 16000;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = 4;
    EXPECT_EQ(OsmoInitializeAudioCodec(video.h, 1, &pcm, sizeof pcm, &pcm, sizeof pcm), 0);
    EXPECT_EQ(OsmoInitialSJitter(audioCodec, 16000, 640, 2), 0);
    EXPECT_EQ(OsmoSJitterPutPacket(video.h, "x", 1, 0), 0);
    int32_t count = 5;
    EXPECT_EQ(OsmoRefreshVideoDeviceList(jitter, nullptr, &count, 1), 0);
    EXPECT_EQ(count, 5) << "untouched";
    EXPECT_EQ(OsmoSelectVideoDevice(video.h, 0), 0);
    EXPECT_EQ(OsmoAudioStopCapture(capture), 0);
    EXPECT_EQ(OsmoWaveOutSetVolume(jitter, 50), 0);
    EXPECT_EQ(OsmoGetWaveOutChannel(audioCodec, 100), -1);

    // The codec families share their deinitialise function.
    EXPECT_EQ(OsmoDeinitializeVideoCodec(audioCodec), 1);
    EXPECT_EQ(OsmoDeinitializeAudioCodec(video.h), 1);
    EXPECT_EQ(OsmoDeinitializeVideoCodec(jitter), 0);

    // A capture object has its own destroy function; the shared one leaves it alone.
    EXPECT_EQ(OsmoDestroyAudioCodec(capture), 1);
    EXPECT_EQ(OsmoRefreshVideoDeviceList(capture, nullptr, &count, 0), 1) << "still alive";
    EXPECT_EQ(OsmoDestroyVideo(jitter), 1);
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), 0) << "not initialised, but alive";
    EXPECT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 1);

    EXPECT_EQ(OsmoDestroyVideo(capture), 1);
    EXPECT_EQ(OsmoDestroyAudioCodec(audioCodec), 1);
    EXPECT_EQ(OsmoDestroySJitter(jitter), 1);
    // Destroyed handles are dead: a second destroy or a call does nothing.
    EXPECT_EQ(OsmoDestroySJitter(jitter), 1);
    EXPECT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 0);
    EXPECT_EQ(OsmoRefreshVideoDeviceList(capture, nullptr, &count, 0), 0);
    int local = 0;
    EXPECT_EQ(OsmoDestroyAudio(&local), 1) << "not an object of ours";
}

TEST(VideoCodecHandles, NullHandlesFail) {
    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    uint8_t buffer[16] = {};
    int32_t length = sizeof buffer;
    int32_t key = 7;
    EXPECT_EQ(
        OsmoInitializeVideoCodec(nullptr, 1, &raw, sizeof raw, &raw, sizeof raw, 300000, 4, 40), 0);
    EXPECT_EQ(OsmoDeinitializeVideoCodec(nullptr), 0);
    EXPECT_EQ(OsmoVideoCodecEncode(nullptr, buffer, 4, buffer, &length, &key), 0);
    EXPECT_EQ(OsmoVideoCodecDecode(nullptr, buffer, 4, buffer, &length, 0), 0);
    EXPECT_EQ(OsmoDestroyVideoCodec(nullptr), 1);
    EXPECT_EQ(OsmoDestroyVideo(nullptr), 1);
    EXPECT_EQ(length, static_cast<int32_t>(sizeof buffer));
    EXPECT_EQ(key, 7);
}

// --- round trips --------------------------------------------------------------

struct RoundTripCase {
    uint32_t fourcc;
    int width;
    int height;
    int bitRate;
    double minPsnr;
};

class VideoRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(VideoRoundTrip, KeepsThePictureTheRightWayUp) {
    const RoundTripCase c = GetParam();
    VideoCodecHandle enc(c.fourcc);
    VideoCodecHandle dec(c.fourcc);
    BITMAPINFOHEADER raw = rgbHeader(c.width, c.height, 24);
    BITMAPINFOHEADER coded = codedHeader(c.width, c.height, c.fourcc);
    ASSERT_EQ(OsmoInitializeVideoCodec(enc.h, 1, &raw, sizeof raw, &coded, sizeof coded, c.bitRate,
                                       4, 40),
              1);
    ASSERT_EQ(OsmoInitializeVideoCodec(dec.h, 0, &raw, sizeof raw, &coded, sizeof coded, c.bitRate,
                                       4, 40),
              1);
    std::vector<uint8_t> out(raw.biSizeImage);
    std::vector<uint8_t> picture(raw.biSizeImage);
    double worst = 99;
    int keys = 0;
    constexpr int kFrames = 30;
    for (int f = 0; f < kFrames; ++f) {
        const auto image = testPicture(c.width, c.height, f);
        int32_t n = static_cast<int32_t>(out.size());
        int32_t key = -1;
        ASSERT_EQ(OsmoVideoCodecEncode(enc.h, image.data(), static_cast<int32_t>(image.size()),
                                       out.data(), &n, &key),
                  1)
            << "frame " << f;
        ASSERT_GT(n, 0);
        ASSERT_TRUE(key == 0 || key == 1);
        if (f == 0) {
            EXPECT_EQ(key, 1) << "the first frame is a key frame";
        }
        keys += key;
        int32_t length = static_cast<int32_t>(picture.size());
        ASSERT_EQ(OsmoVideoCodecDecode(dec.h, out.data(), n, picture.data(), &length, 0), 1)
            << "frame " << f;
        if (f >= 5) {  // past the rate control's start
            worst = std::min(worst, psnr(image, picture));
        }
        if (f == kFrames - 1) {
            const Bgr top = pixelAt(picture, c.width, c.height, c.width / 2, c.height / 16);
            const Bgr bottom =
                pixelAt(picture, c.width, c.height, c.width / 2, c.height - c.height / 16);
            EXPECT_GT(top.r, 150) << "red on top";
            EXPECT_LT(top.b, 100);
            EXPECT_GT(bottom.b, 150) << "blue at the bottom";
            EXPECT_LT(bottom.r, 100);
        }
    }
    EXPECT_GT(worst, c.minPsnr);
    EXPECT_EQ(keys, 1) << "one key frame within 4 s";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoRoundTrip,
                         ::testing::Values(RoundTripCase{kXvid, 320, 240, 400000, 34},
                                           RoundTripCase{kXvid, 352, 288, 500000, 34},
                                           RoundTripCase{kXvid, 640, 480, 1000000, 34},
                                           RoundTripCase{kMp42, 320, 240, 400000, 34},
                                           RoundTripCase{kMp42, 352, 288, 500000, 34},
                                           RoundTripCase{kMp42, 640, 480, 1000000, 34}),
                         [](const auto& info) {
                             return std::string(info.param.fourcc == kXvid ? "Xvid" : "Mp42") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace
