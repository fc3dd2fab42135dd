// Independent decoders agree with ours: our XVID stream through libavcodec's
// mpeg4 decoder, and through the ffmpeg program after it has put the stream
// into an MP4 file.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/tests/TestImage.h"
#include "platform/Process.h"
#include "testsupport/TempDir.h"
#include "tools/testenv/MissingPart.h"

namespace parla::media::test::interop {

using namespace test;

constexpr uint32_t kXvid = OSMO_FOURCC('X', 'V', 'I', 'D');
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 12;

// The three lists run in step: index f is the same frame as coded bytes, as the picture that went
// in and as our decoder's output.
struct Stream {
    std::vector<std::vector<uint8_t>> frames;     // coded
    std::vector<std::vector<uint8_t>> originals;  // bottom-up BGR24
    std::vector<std::vector<uint8_t>> ours;       // our decoder's pictures, bottom-up
};

// Codes and decodes frame by frame, so that ours[f] comes from frames[f]. The handles have no
// guard object; the EXPECTs do not leave the function early, so the two destroy calls at the end
// are reached even after a failed check.
Stream encodeAndDecode() {
    Stream s;
    OsmoHandle enc = OsmoCreateVideoCodec(kXvid);
    OsmoHandle dec = OsmoCreateVideoCodec(kXvid);
    BITMAPINFOHEADER raw = rgbHeader(kWidth, kHeight, 24);
    BITMAPINFOHEADER coded = codedHeader(kWidth, kHeight, kXvid);
    EXPECT_EQ(
        OsmoInitializeVideoCodec(enc, 1, &raw, sizeof raw, &coded, sizeof coded, 600000, 4, 40), 1);
    EXPECT_EQ(OsmoInitializeVideoCodec(dec, 0, &raw, sizeof raw, &coded, sizeof coded, 0, 0, 0), 1);
    for (int f = 0; f < kFrames; ++f) {
        s.originals.push_back(testPicture(kWidth, kHeight, f));
        std::vector<uint8_t> out(raw.biSizeImage);
        int32_t n = static_cast<int32_t>(out.size()), key = 0;
        EXPECT_EQ(OsmoVideoCodecEncode(enc, s.originals.back().data(), raw.biSizeImage, out.data(),
                                       &n, &key),
                  1);
        out.resize(n);
        s.frames.push_back(out);
        std::vector<uint8_t> picture(raw.biSizeImage);
        int32_t length = static_cast<int32_t>(picture.size());
        EXPECT_EQ(OsmoVideoCodecDecode(dec, out.data(), n, picture.data(), &length, 0), 1);
        s.ours.push_back(picture);
    }
    OsmoDestroyVideoCodec(enc);
    OsmoDestroyVideoCodec(dec);
    return s;
}

// A top-down BGR24 picture as a bottom-up one.
std::vector<uint8_t> flipRows(const std::vector<uint8_t>& topDown) {
    // 320 * 3 = 960 is a multiple of four, so rows carry no padding and one stride fits both
    // layouts. A width such as 322 would need separate strides.
    const std::size_t stride = kWidth * 3;
    std::vector<uint8_t> out(topDown.size());
    for (int y = 0; y < kHeight; ++y) {
        std::copy_n(topDown.begin() + y * stride, stride, out.begin() + (kHeight - 1 - y) * stride);
    }
    return out;
}

TEST(XvidInterop, LibavcodecMpeg4DecodesOurStreamToTheSamePictures) {
    const Stream s = encodeAndDecode();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    ASSERT_NE(codec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    int decoded = 0;
    for (int f = 0; f < kFrames; ++f) {
        // av_new_packet allocates the padding that libavcodec needs behind the data, which a
        // vector does not provide.
        ASSERT_EQ(av_new_packet(packet, static_cast<int>(s.frames[f].size())), 0);
        std::copy(s.frames[f].begin(), s.frames[f].end(), packet->data);
        ASSERT_EQ(avcodec_send_packet(ctx, packet), 0);
        av_packet_unref(packet);
        // One packet may give no frame or several, so pictures are counted by decoded and not by
        // f.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            ASSERT_EQ(frame->width, kWidth);
            ASSERT_EQ(frame->height, kHeight);
            // The pixel format is known only once a frame is out. The context is made on the first
            // pass and reused while the parameters stay the same.
            sws = sws_getCachedContext(sws, kWidth, kHeight,
                                       static_cast<AVPixelFormat>(frame->format), kWidth, kHeight,
                                       AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            std::vector<uint8_t> topDown(kWidth * kHeight * 3);
            uint8_t* dst[4] = {topDown.data()};
            int dstStride[4] = {kWidth * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, kHeight, dst, dstStride);
            const auto theirs = flipRows(topDown);
            // The limit is stricter against our decoder than against the original: two decoders of
            // the same bytes should differ only in rounding and colour conversion, while the
            // original also differs by the coding loss.
            EXPECT_GT(psnr(theirs, s.ours[decoded]), 40) << "frame " << decoded;
            EXPECT_GT(psnr(theirs, s.originals[decoded]), 30) << "frame " << decoded;
            ++decoded;
            av_frame_unref(frame);
        }
    }
    // No null packet is sent to drain the decoder, so a frame held back for reordering would make
    // this count fall short.
    EXPECT_EQ(decoded, kFrames) << "no frame held back: no B-frames, low delay";
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

TEST(XvidInterop, AnMp4FileMadeByTheFfmpegProgramDecodesToOurFrames) {
    const std::string ffmpeg = platform::findProgram("ffmpeg", "");
    if (ffmpeg.empty()) {
        PARLA_MISSING_PART("the ffmpeg program is not installed");
    }
    const Stream s = encodeAndDecode();
    const testsupport::TempDir dir("osmo-interop");
    const std::string es = dir.file("stream.m4v");
    const std::string mp4 = dir.file("stream.mp4");
    const std::string raw = dir.file("frames.bgr");
    {
        // The inner block closes the file, and so flushes it, before ffmpeg opens it. Frames are
        // written back to back with no lengths; start codes separate them.
        std::ofstream out(es, std::ios::binary);
        for (const auto& f : s.frames) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
    }
    // A bare m4v stream has no container timestamps, so the rate is given: 40 ms a frame is 25 per
    // second. Copying keeps our coded frames instead of encoding them again.
    ASSERT_EQ(platform::runProgram(ffmpeg, {"-nostdin", "-loglevel", "error", "-f", "m4v",
                                            "-framerate", "25", "-i", es, "-c", "copy", mp4}),
              0);
    ASSERT_EQ(platform::runProgram(ffmpeg, {"-nostdin", "-loglevel", "error", "-i", mp4, "-f",
                                            "rawvideo", "-pix_fmt", "bgr24", raw}),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    const std::size_t frameBytes = kWidth * kHeight * 3;
    // 320 * 240 * 3 = 230400 bytes a frame, 2764800 for 12. This is an ASSERT because the slices
    // below would run past the end of a shorter file.
    ASSERT_EQ(all.size(), frameBytes * kFrames) << "every frame came back";
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<uint8_t> topDown(all.begin() + f * frameBytes,
                                           all.begin() + (f + 1) * frameBytes);
        const auto theirs = flipRows(topDown);
        EXPECT_GT(psnr(theirs, s.ours[f]), 35) << "frame " << f;
        const Bgr top = pixelAt(theirs, kWidth, kHeight, kWidth / 2, 5);
        EXPECT_GT(top.r, 150) << "the red rows on top, as we sent them";
    }
}

}  // namespace parla::media::test::interop
