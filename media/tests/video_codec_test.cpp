/*
 * Drives the video codec and handle functions of the Osmo C interface: creating objects, refusing
 * bad handles, headers and arguments, then coding test pictures. Initialising takes a raw and a
 * coded picture header and a mode, 1 for an encoder and 0 for a decoder, and has to succeed before
 * any coding call works. Lengths go both ways: the caller passes the room in the output buffer,
 * and a successful call replaces it with the bytes produced. The XVID and MP42 decoder tests get
 * their input from the encoder, so an encoder failure shows up in them too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/Osmo.h"
#include "media/codec/XvidCodec.h"
#include "media/tests/TestImage.h"

#include <xvid.h>

namespace parla::media::test {

namespace {

constexpr uint32_t kXvid = OSMO_FOURCC('X', 'V', 'I', 'D');
constexpr uint32_t kMp42 = OSMO_FOURCC('M', 'P', '4', '2');
constexpr uint32_t kWmv3 = OSMO_FOURCC('W', 'M', 'V', '3');

// Owns one codec for a scope, so a failed ASSERT, which returns from the test at once, still
// destroys it. The handle is null when the factory refuses the code, and destroying null reports
// success.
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
    // Codes are compared exactly: lower-case xvid is another number than XVID and is turned down,
    // and WMV2 is not taken for WMV3. No guard object is needed, as a refusal leaves nothing to
    // destroy.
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

    // Both headers describe a format that an XVID encoder accepts, so the refusals below can only
    // come from the kind of object behind the handle.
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
    // Destroying returns 1 even when it did nothing, so its result proves nothing; a further call
    // that works shows that the capture object survived.
    EXPECT_EQ(OsmoRefreshVideoDeviceList(capture, nullptr, &count, 0), 1) << "still alive";
    EXPECT_EQ(OsmoDestroyVideo(jitter), 1);
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), 0) << "not initialised, but alive";
    // The 0 above does not by itself show a live object. Initialising does: it gives 1 here and 0
    // once the handle has been destroyed below.
    EXPECT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 1);

    EXPECT_EQ(OsmoDestroyVideo(capture), 1);
    EXPECT_EQ(OsmoDestroyAudioCodec(audioCodec), 1);
    EXPECT_EQ(OsmoDestroySJitter(jitter), 1);
    // Destroyed handles are dead: a second destroy or a call does nothing.
    EXPECT_EQ(OsmoDestroySJitter(jitter), 1);
    EXPECT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 0);
    EXPECT_EQ(OsmoRefreshVideoDeviceList(capture, nullptr, &count, 0), 0);
    // The address of a plain int was never handed out as a handle. Destroy has to notice that
    // without treating the int as an object or freeing it, and still returns 1.
    int local = 0;
    EXPECT_EQ(OsmoDestroyAudio(&local), 1) << "not an object of ours";
}

// A null handle gives 0 from the working calls but 1 from the destroy functions, so cleanup can
// destroy without checking first. The length of 16 and the key flag of 7 must come through the
// failed coding calls unchanged.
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

// --- initialisation -------------------------------------------------------------

TEST(XvidColourSpace, TableOfRawFormats) {
    struct Case {
        uint32_t compression;
        int bits;
        int height;
        uint32_t headerSize;
        uint32_t masks[3];
        int csp;
    };
    // A positive biHeight means rows stored bottom-up, so the RGB formats get the flip flag; with
    // -240 the rows are already top-down and it is left out. The YUV rows expect no flag although
    // their height is positive.
    constexpr int kFlip = static_cast<int>(XVID_CSP_VFLIP);
    // Compression 0 takes the format from the bit count alone. Compression 3 goes by the colour
    // masks: 0x7C00, 0x03E0, 0x001F is five bits each, while 0xF800, 0x07E0, 0x001F gives green
    // six. Other 16-bit masks yield XVID_CSP_NULL, and so does the 32-bit row with masks.
    const Case cases[] = {
        {0, 16, 240, 40, {}, XVID_CSP_RGB555 | kFlip},
        {0, 24, 240, 40, {}, XVID_CSP_BGR | kFlip},
        {0, 24, -240, 40, {}, XVID_CSP_BGR},
        {0, 32, 240, 40, {}, XVID_CSP_BGRA | kFlip},
        {0, 8, 240, 40, {}, XVID_CSP_NULL},
        {3, 16, 240, 108, {0x7C00, 0x03E0, 0x001F}, XVID_CSP_RGB555 | kFlip},
        {3, 16, 240, 108, {0xF800, 0x07E0, 0x001F}, XVID_CSP_RGB565 | kFlip},
        {3, 16, 240, 40, {0xF800, 0x07E0, 0x001F}, XVID_CSP_NULL},  // masks need a V4 header
        {3, 16, 240, 108, {0xF00, 0xF0, 0xF}, XVID_CSP_NULL},
        {3, 32, 240, 108, {0xFF0000, 0xFF00, 0xFF}, XVID_CSP_NULL},
        {OSMO_FOURCC('I', '4', '2', '0'), 12, 240, 40, {}, XVID_CSP_I420},
        {OSMO_FOURCC('I', 'Y', 'U', 'V'), 12, 240, 40, {}, XVID_CSP_I420},
        {OSMO_FOURCC('Y', 'V', '1', '2'), 12, 240, 40, {}, XVID_CSP_YV12},
        {OSMO_FOURCC('Y', 'U', 'Y', '2'), 16, 240, 40, {}, XVID_CSP_YUY2},
        {OSMO_FOURCC('Y', 'U', 'Y', 'V'), 16, 240, 40, {}, XVID_CSP_YUY2},
        {OSMO_FOURCC('Y', 'V', 'Y', 'U'), 16, 240, 40, {}, XVID_CSP_YVYU},
        {OSMO_FOURCC('U', 'Y', 'V', 'Y'), 16, 240, 40, {}, XVID_CSP_UYVY},
        {OSMO_FOURCC('M', 'J', 'P', 'G'), 24, 240, 40, {}, XVID_CSP_NULL},
    };
    for (const Case& c : cases) {
        // The buffer has the full 108 bytes of a V4 header, with the masks straight after the
        // 40-byte basic part. They are copied in for the 40-byte rows too, so there the function
        // must go by the declared size and not use them.
        uint8_t record[108] = {};
        BITMAPINFOHEADER h = rgbHeader(320, c.height, c.bits);
        h.biCompression = c.compression;
        h.biSize = c.headerSize;
        std::memcpy(record, &h, sizeof h);
        std::memcpy(record + 40, c.masks, sizeof c.masks);
        const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(record);
        EXPECT_EQ(media::xvidColourSpace(header, static_cast<int>(c.headerSize)), c.csp)
            << std::hex << c.compression << " " << std::dec << c.bits << " " << c.headerSize;
    }
    BITMAPINFOHEADER h = rgbHeader(320, 240, 24);
    // 320 pixels of 3 bytes are 960, already a multiple of four. Below, 322 * 3 = 966 becomes 968,
    // and 321 * 2 = 642 becomes 644.
    EXPECT_EQ(media::xvidStride(&h, sizeof h), 960);
    h = rgbHeader(322, 240, 24);
    EXPECT_EQ(media::xvidStride(&h, sizeof h), 968) << "rounded up to four bytes";
    h = rgbHeader(321, 240, 16);
    EXPECT_EQ(media::xvidStride(&h, sizeof h), 644);
}

// Each row gets a fresh object: initialising fails, encoding then fails as well, and for XVID and
// MP42 a correct encoder setup on the same object succeeds. A refused Initialize must therefore
// leave no state behind that blocks the next one.
TEST(VideoCodecInitialize, RefusesBadArgumentsAndStaysReusable) {
    struct Case {
        const char* what;
        uint32_t fourcc;
        int mode;
        int rawWidth, rawHeight, rawBits, rawLength;
        // The lengths are passed beside the headers and are tested on their own: 39 is one byte
        // short of a BITMAPINFOHEADER, although the header behind it is complete.
        int codedLength;
        uint32_t codedFourcc;
        int bitRate, keySeconds, frameMs;
    };
    // XVID and MP42 decoders accept 0 for bit rate, key interval and frame time, as the decode
    // tests show, so the zeros in those rows are not what is refused. INT32_MIN is a special
    // height: negative means top-down, and its positive counterpart does not fit in 32 bits.
    const Case cases[] = {
        {"frameMs 1001", kXvid, 1, 320, 240, 24, 40, 40, kXvid, 300000, 4, 1001},
        {"frameMs 0", kMp42, 1, 320, 240, 24, 40, 40, kMp42, 300000, 4, 0},
        {"frameMs negative", kXvid, 1, 320, 240, 24, 40, 40, kXvid, 300000, 4, -40},
        {"keySeconds 0", kXvid, 1, 320, 240, 24, 40, 40, kXvid, 300000, 0, 40},
        {"bit rate 0", kMp42, 1, 320, 240, 24, 40, 40, kMp42, 0, 4, 40},
        {"bit rate negative", kXvid, 1, 320, 240, 24, 40, 40, kXvid, -1, 4, 40},
        {"raw length 0", kXvid, 1, 320, 240, 24, 0, 40, kXvid, 300000, 4, 40},
        {"raw shorter than a header", kMp42, 0, 320, 240, 24, 39, 40, kMp42, 0, 0, 0},
        {"coded length 0", kXvid, 0, 320, 240, 24, 40, 0, kXvid, 0, 0, 0},
        {"mode 2", kXvid, 2, 320, 240, 24, 40, 40, kXvid, 300000, 4, 40},
        {"8-bit raw", kXvid, 1, 320, 240, 8, 40, 40, kXvid, 300000, 4, 40},
        {"8-bit raw", kMp42, 0, 320, 240, 8, 40, 40, kMp42, 0, 0, 0},
        {"width 100000", kXvid, 1, 100000, 240, 24, 40, 40, kXvid, 300000, 4, 40},
        {"height 2^31", kMp42, 0, 320, INT32_MIN, 24, 40, 40, kMp42, 0, 0, 0},
        {"width 0", kMp42, 1, 0, 240, 24, 40, 40, kMp42, 300000, 4, 40},
        {"decoder of another size", kXvid, 0, 640, 480, 24, 40, 40, kXvid, 0, 0, 0},
        {"WMV3 encoder", kWmv3, 1, 320, 240, 24, 40, 40, kWmv3, 300000, 4, 40},
        {"WMV3 decoder of WMV2", kWmv3, 0, 320, 240, 24, 40, 40, OSMO_FOURCC('W', 'M', 'V', '2'),
         300000, 4, 40},
    };
    for (const Case& c : cases) {
        VideoCodecHandle codec(c.fourcc);
        BITMAPINFOHEADER raw = rgbHeader(c.rawWidth, c.rawHeight, c.rawBits);
        BITMAPINFOHEADER coded = codedHeader(320, 240, c.codedFourcc);
        EXPECT_EQ(OsmoInitializeVideoCodec(codec.h, c.mode, &raw, c.rawLength, &coded,
                                           c.codedLength, c.bitRate, c.keySeconds, c.frameMs),
                  0)
            << c.what;
        // Uninitialised: coding fails; a good Initialize works on the same object.
        uint8_t buf[64];
        int32_t n = sizeof buf, key = 0;
        EXPECT_EQ(OsmoVideoCodecEncode(codec.h, buf, sizeof buf, buf, &n, &key), 0) << c.what;
        // WMV3 cannot take this step, because setting it up as an encoder is itself one of the
        // refused rows.
        if (c.fourcc != kWmv3) {
            raw = rgbHeader(320, 240, 24);
            coded = codedHeader(320, 240, c.fourcc);
            EXPECT_EQ(OsmoInitializeVideoCodec(codec.h, 1, &raw, sizeof raw, &coded, sizeof coded,
                                               300000, 4, 40),
                      1)
                << c.what;
        }
    }
    VideoCodecHandle codec(kXvid);
    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    EXPECT_EQ(OsmoInitializeVideoCodec(codec.h, 0, nullptr, 40, &raw, sizeof raw, 0, 0, 0), 0);
    EXPECT_EQ(OsmoInitializeVideoCodec(codec.h, 0, &raw, sizeof raw, nullptr, 40, 0, 0, 0), 0);
    // The raw header also serves as the coded one, which the encoder accepts. Together with the
    // 1001 row above this pins the limit from both sides.
    EXPECT_EQ(
        OsmoInitializeVideoCodec(codec.h, 1, &raw, sizeof raw, &raw, sizeof raw, 300000, 4, 1000),
        1)
        << "1000 ms is the longest frame interval";
    EXPECT_EQ(OsmoDeinitializeVideoCodec(codec.h), 1);
    EXPECT_EQ(OsmoDeinitializeVideoCodec(codec.h), 1) << "twice is fine";
}

// Tries the same 5-6-5 masks twice, first with a 40-byte length and then with 108. The mask bytes
// are in the record both times, so only the declared size decides.
TEST(VideoCodecInitialize, SixteenBitFormatsNeedTheirMasksInAV4Header) {
    VideoCodecHandle enc(kXvid);
    uint8_t record[108] = {};
    BITMAPINFOHEADER h = rgbHeader(320, 240, 16);
    h.biCompression = 3;
    const uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};
    std::memcpy(record, &h, sizeof h);
    std::memcpy(record + 40, masks, sizeof masks);
    BITMAPINFOHEADER coded = codedHeader(320, 240, kXvid);
    EXPECT_EQ(OsmoInitializeVideoCodec(enc.h, 1, reinterpret_cast<BITMAPINFOHEADER*>(record), 40,
                                       &coded, sizeof coded, 300000, 4, 40),
              0)
        << "a 40-byte BI_BITFIELDS header";
    // biSize and the length argument grow together. Copying just sizeof h into the record again
    // leaves the masks at offset 40 alone.
    h.biSize = 108;
    std::memcpy(record, &h, sizeof h);
    ASSERT_EQ(OsmoInitializeVideoCodec(enc.h, 1, reinterpret_cast<BITMAPINFOHEADER*>(record), 108,
                                       &coded, sizeof coded, 300000, 4, 40),
              1);
    std::vector<uint8_t> image(320 * 240 * 2, 0x5A), out(100000);
    int32_t n = static_cast<int32_t>(out.size()), key = 0;
    EXPECT_EQ(OsmoVideoCodecEncode(enc.h, image.data(), static_cast<int32_t>(image.size()),
                                   out.data(), &n, &key),
              1);
    EXPECT_EQ(key, 1);
    // The encoder replaced n with the coded length, so the full room has to be set again;
    // otherwise a small output buffer could be the cause of the refusal below.
    n = static_cast<int32_t>(out.size());
    EXPECT_EQ(OsmoVideoCodecEncode(enc.h, image.data(), static_cast<int32_t>(image.size()) - 1,
                                   out.data(), &n, &key),
              0)
        << "an image shorter than the raw format is not read";
}

// --- key frames and bad input ------------------------------------------------------

TEST(VideoCodecKeyFrames, OneEveryKeySecondsAtTheFrameRate) {
    // 40 ms frames and 4 s: a key frame every 100 frames.
    for (uint32_t code : {kXvid, kMp42}) {
        VideoCodecHandle enc(code);
        BITMAPINFOHEADER raw = rgbHeader(160, 120, 24);
        BITMAPINFOHEADER coded = codedHeader(160, 120, code);
        ASSERT_EQ(OsmoInitializeVideoCodec(enc.h, 1, &raw, sizeof raw, &coded, sizeof coded, 200000,
                                           4, 40),
                  1);
        // Numbers of the frames flagged as key frames. A run of 210 covers two full intervals of
        // 100 and the start of a third, so it shows that the interval repeats and that no extra
        // key frames slip in between.
        std::vector<int> keys;
        std::vector<uint8_t> out(100000);
        for (int f = 0; f < 210; ++f) {
            const auto image = testPicture(160, 120, f);
            int32_t n = static_cast<int32_t>(out.size()), key = 0;
            ASSERT_EQ(OsmoVideoCodecEncode(enc.h, image.data(), static_cast<int32_t>(image.size()),
                                           out.data(), &n, &key),
                      1);
            if (key == 1) {
                keys.push_back(f);
            }
        }
        EXPECT_EQ(keys, (std::vector<int>{0, 100, 200})) << std::hex << code;
    }
}

// Coded frames of a short XVID or MP42 stream at 320x240.
std::vector<std::vector<uint8_t>> encodedStream(uint32_t code, int frames, int width = 320,
                                                int height = 240) {
    // Uses EXPECT, as ASSERT only compiles in functions that return void; after a failure the
    // helper runs on. Index 0 is the key frame, and since the next is due at frame 100, a shorter
    // stream has predicted frames in its other places.
    VideoCodecHandle enc(code);
    BITMAPINFOHEADER raw = rgbHeader(width, height, 24);
    BITMAPINFOHEADER coded = codedHeader(width, height, code);
    EXPECT_EQ(
        OsmoInitializeVideoCodec(enc.h, 1, &raw, sizeof raw, &coded, sizeof coded, 500000, 4, 40),
        1);
    std::vector<std::vector<uint8_t>> stream;
    for (int f = 0; f < frames; ++f) {
        const auto image = testPicture(width, height, f);
        std::vector<uint8_t> out(raw.biSizeImage);
        int32_t n = static_cast<int32_t>(out.size()), key = 0;
        EXPECT_EQ(OsmoVideoCodecEncode(enc.h, image.data(), static_cast<int32_t>(image.size()),
                                       out.data(), &n, &key),
                  1);
        out.resize(n);
        stream.push_back(out);
    }
    return stream;
}

// A return of 0 alone would not show whether the decoder had consumed the key frame. The second
// frame tells: it depends on the first, so its failure means the first never got through. The key
// frame with enough room then works on the same decoder.
TEST(VideoCodecDecode, ASmallImageBufferIsRefusedBeforeTheCodecSeesTheFrame) {
    const auto stream = encodedStream(kXvid, 2);
    VideoCodecHandle dec(kXvid);
    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    BITMAPINFOHEADER coded = codedHeader(320, 240, kXvid);
    ASSERT_EQ(OsmoInitializeVideoCodec(dec.h, 0, &raw, sizeof raw, &coded, sizeof coded, 0, 0, 0),
              1);
    std::vector<uint8_t> image(raw.biSizeImage, 0xEE);
    int32_t length = static_cast<int32_t>(raw.biSizeImage) - 1;
    EXPECT_EQ(OsmoVideoCodecDecode(dec.h, stream[0].data(), static_cast<int32_t>(stream[0].size()),
                                   image.data(), &length, 0),
              0);
    EXPECT_EQ(length, static_cast<int32_t>(raw.biSizeImage) - 1);
    EXPECT_EQ(image[0], 0xEE);
    // Had the decoder seen the key frame, the next frame would give a picture.
    length = static_cast<int32_t>(image.size());
    EXPECT_EQ(OsmoVideoCodecDecode(dec.h, stream[1].data(), static_cast<int32_t>(stream[1].size()),
                                   image.data(), &length, 0),
              0);
    EXPECT_EQ(OsmoVideoCodecDecode(dec.h, stream[0].data(), static_cast<int32_t>(stream[0].size()),
                                   image.data(), &length, 0),
              1);
    EXPECT_EQ(length, static_cast<int32_t>(raw.biSizeImage));
    int32_t key = 0;
    EXPECT_EQ(OsmoVideoCodecEncode(dec.h, image.data(), static_cast<int32_t>(image.size()),
                                   image.data(), &length, &key),
              0)
        << "a decoder does not encode";
}

TEST(VideoCodecDecode, ATruncatedOrGarbledFrameNeverCrashesAndTheStreamGoesOn) {
    for (uint32_t code : {kXvid, kMp42}) {
        const auto stream = encodedStream(code, 6);
        VideoCodecHandle dec(code);
        BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
        BITMAPINFOHEADER coded = codedHeader(320, 240, code);
        ASSERT_EQ(
            OsmoInitializeVideoCodec(dec.h, 0, &raw, sizeof raw, &coded, sizeof coded, 0, 0, 0), 1);
        // The 64 bytes after the picture are a guard zone filled with 0xEE. length names only the
        // picture size, so a change to the first guard byte means a write past the end.
        std::vector<uint8_t> image(raw.biSizeImage + 64, 0xEE);
        for (std::size_t f = 0; f < stream.size(); ++f) {
            std::vector<uint8_t> frame = stream[f];
            if (f == 2) {
                frame.resize(frame.size() / 3);
            } else if (f == 3) {
                // Frame 3 keeps its length, but one byte in seven is altered. Starting at 4 leaves
                // the first bytes whole, so the damage falls inside the frame and not on its
                // beginning.
                for (std::size_t i = 4; i < frame.size(); i += 7) {
                    frame[i] ^= 0x5A;
                }
            }
            int32_t length = static_cast<int32_t>(raw.biSizeImage);
            // The result is not checked, because a damaged frame, or one predicted from it, may
            // decode or fail. Only staying inside the buffer is required.
            OsmoVideoCodecDecode(dec.h, frame.data(), static_cast<int32_t>(frame.size()),
                                 image.data(), &length, 0);
            EXPECT_EQ(image[raw.biSizeImage], 0xEE) << "nothing written past the picture";
        }
        std::vector<uint8_t> noise(3000);
        // The fixed seed gives the same noise in each run, so a failure can be repeated. The top
        // byte is taken because the low bits of such a generator repeat after short periods.
        uint32_t seed = 7;
        for (auto& b : noise) {
            seed = seed * 1664525 + 1013904223;
            b = static_cast<uint8_t>(seed >> 24);
        }
        int32_t length = static_cast<int32_t>(raw.biSizeImage);
        OsmoVideoCodecDecode(dec.h, noise.data(), static_cast<int32_t>(noise.size()), image.data(),
                             &length, 0);
        EXPECT_EQ(image[raw.biSizeImage], 0xEE);
        // A key frame brings the picture back.
        length = static_cast<int32_t>(raw.biSizeImage);
        EXPECT_EQ(
            OsmoVideoCodecDecode(dec.h, stream[0].data(), static_cast<int32_t>(stream[0].size()),
                                 image.data(), &length, 0),
            1)
            << std::hex << code;
        EXPECT_EQ(OsmoVideoCodecDecode(dec.h, nullptr, 10, image.data(), &length, 0), 0);
        EXPECT_EQ(OsmoVideoCodecDecode(dec.h, stream[0].data(), 0, image.data(), &length, 0), 0);
    }
}

// A 640x480 picture has four times the pixels of the 320x240 one the decoder was set up for, so
// writing it into this image would overrun. The size therefore has to be known before decoding.
TEST(VideoCodecDecode, AnXvidStreamOfAnotherSizeIsNotWrittenIntoTheImage) {
    const auto big = encodedStream(kXvid, 2, 640, 480);
    // Key frames carry the layer header with the size, read before xvidcore sees it.
    int w = 0, h = 0;
    ASSERT_TRUE(media::xvidStreamSize(big[0].data(), static_cast<int>(big[0].size()), &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_FALSE(media::xvidStreamSize(big[1].data(), static_cast<int>(big[1].size()), &w, &h));
    const auto small = encodedStream(kXvid, 1, 176, 144);
    ASSERT_TRUE(media::xvidStreamSize(small[0].data(), static_cast<int>(small[0].size()), &w, &h));
    EXPECT_EQ(w, 176);
    EXPECT_EQ(h, 144);
    VideoCodecHandle dec(kXvid);
    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    BITMAPINFOHEADER coded = codedHeader(320, 240, kXvid);
    ASSERT_EQ(OsmoInitializeVideoCodec(dec.h, 0, &raw, sizeof raw, &coded, sizeof coded, 0, 0, 0),
              1);
    std::vector<uint8_t> image(raw.biSizeImage + 4096, 0xEE);
    int32_t length = static_cast<int32_t>(raw.biSizeImage);
    EXPECT_EQ(OsmoVideoCodecDecode(dec.h, big[0].data(), static_cast<int32_t>(big[0].size()),
                                   image.data(), &length, 0),
              0);
    EXPECT_EQ(image[raw.biSizeImage], 0xEE);
    const auto right = encodedStream(kXvid, 1);
    EXPECT_EQ(OsmoVideoCodecDecode(dec.h, right[0].data(), static_cast<int32_t>(right[0].size()),
                                   image.data(), &length, 0),
              1)
        << "a stream of the right size again";
}

TEST(Wmv3Codec, DecodesOnlyWithItsSequenceHeader) {
    VideoCodecHandle dec(kWmv3);
    BITMAPINFOHEADER raw = rgbHeader(320, 240, 24);
    // The 40-byte header followed by the four bytes of a main-profile sequence header.
    uint8_t record[44] = {};
    BITMAPINFOHEADER coded = codedHeader(320, 240, kWmv3);
    // biSize counts the extra bytes too, 40 + 4 = 44, and matches the length passed below; sizeof
    // coded is still 40, so the copy leaves room for the sequence bytes.
    coded.biSize = 44;
    std::memcpy(record, &coded, sizeof coded);
    const uint8_t sequence[4] = {0x4F, 0xF9, 0x88, 0x01};
    std::memcpy(record + 40, sequence, 4);
    ASSERT_EQ(OsmoInitializeVideoCodec(dec.h, 0, &raw, sizeof raw,
                                       reinterpret_cast<BITMAPINFOHEADER*>(record), sizeof record,
                                       300000, 4, 40),
              1);
    std::vector<uint8_t> image(raw.biSizeImage + 16, 0xEE);
    std::vector<uint8_t> noise(2000);
    uint32_t seed = 3;
    // The lengths run from 1 to 1 + 19 * 97 = 1844, within the 2000 bytes of noise. The seed
    // carries on between rounds, so they do not simply replay the same bytes.
    for (int round = 0; round < 20; ++round) {
        for (auto& b : noise) {
            seed = seed * 1664525 + 1013904223;
            b = static_cast<uint8_t>(seed >> 24);
        }
        int32_t length = static_cast<int32_t>(raw.biSizeImage);
        OsmoVideoCodecDecode(dec.h, noise.data(), 1 + round * 97, image.data(), &length, 0);
        EXPECT_EQ(image[raw.biSizeImage], 0xEE);
    }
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
    // 30 frames of 40 ms are 1.2 s, well inside the 4 s key interval, hence the single key frame
    // expected at the end.
    constexpr int kFrames = 30;
    for (int f = 0; f < kFrames; ++f) {
        const auto image = testPicture(c.width, c.height, f);
        int32_t n = static_cast<int32_t>(out.size());
        // -1 is neither answer the encoder may give, so a flag it did not write is caught below.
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
            // For a height of 240 these are rows 15 and 225, in the middle column. pixelAt counts
            // rows from the top, so a picture turned upside down would show blue in the first and
            // red in the second.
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
                             // gtest allows only letters, digits and underscores here, and the
                             // names must be unique, as in Xvid320x240. Whatever is not XVID is
                             // labelled Mp42, so a third codec needs its own branch.
                             return std::string(info.param.fourcc == kXvid ? "Xvid" : "Mp42") +
                                    std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

}  // namespace

}  // namespace parla::media::test
