// The ASF writer and the JPEG export, read back with ffprobe/ffmpeg and libjpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "media/Osmo.h"
#include "media/tests/VideoSamples.h"
#include "media/writer/JpegExport.h"
#include "media/writer/WMVWriter.h"
#include "testsupport/TempDir.h"

namespace parla::media::test {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kXvid = fourcc('X', 'V', 'I', 'D');
constexpr std::uint16_t kMp3Tag = 85;

// The declared MP3 stream of a recording.
#pragma pack(push, 1)
struct Mp3Format {
    WAVEFORMATEX wfx;
    std::uint16_t id;
    std::uint32_t flags;
    std::uint16_t blockSize;
    std::uint16_t framesPerBlock;
    std::uint16_t codecDelay;
};
#pragma pack(pop)
// WAVEFORMATEX takes 18 bytes and the fields after it 2 + 4 + 2 + 2 + 2 = 12, the value of cbSize.
// Without the packing the 32-bit field would round the size up to 32, and sizeof, which the tests
// pass as the format length, would count two bytes of padding.
static_assert(sizeof(Mp3Format) == 30);

// The numbers agree with each other: a frame of 576 samples at 16000 Hz lasts 36 ms, and 4000
// bytes per second over 36 ms give the block size of 144.
Mp3Format mp3Format() {
    Mp3Format f{};
    f.wfx.wFormatTag = kMp3Tag;
    f.wfx.nChannels = 1;
    f.wfx.nSamplesPerSec = 16000;
    f.wfx.nAvgBytesPerSec = 4000;
    f.wfx.nBlockAlign = 1;
    f.wfx.cbSize = 12;
    f.id = 1;
    f.flags = 2;
    f.blockSize = 144;
    f.framesPerBlock = 1;
    f.codecDelay = 1393;
    return f;
}

struct TempDir : testsupport::TempDir {
    TempDir() : testsupport::TempDir("osmo-writer") {}
};

// Owns one writer handle and destroys it even when an ASSERT leaves the test early. Do not copy
// it, or the handle is destroyed twice.
struct Writer {
    Writer() : h(OsmoCreateWMVWriter()) {}
    ~Writer() { OsmoDestroyWMVWriter(h); }
    OsmoHandle h;
};

// The quotes keep a path with spaces in one argument. Output that is not JSON makes parse throw,
// which fails the calling test.
nlohmann::json probe(const std::string& file, const std::string& what) {
    return nlohmann::json::parse(
        runCommand("ffprobe -v error -of json " + what + " '" + file + "'"));
}

TEST(WMVWriterTest, VideoFormatBlockCarriesTheFrameTime) {
    struct Case {
        int fps;
        std::int64_t avgTimePerFrame;
    };
    // The frame time is 10,000,000 units of 100 ns divided by the rate and cut to a whole number:
    // 30 frames per second give 333333, not a rounded-up value for 15 either, which gives 666666.
    for (const Case c : {Case{25, 400000}, Case{30, 333333}, Case{15, 666666}}) {
        media::WMVWriter w;
        BITMAPINFOHEADER h = bitmapHeader(352, 288, 24, kXvid);
        ASSERT_EQ(w.addVideoStream(&h, sizeof h, 1000000, c.fps, 0), 0);
        const auto& r = w.record(0);
        // A VIDEOINFOHEADER has 48 bytes before its bitmap header: two rectangles of 16, two
        // 32-bit rates and the 64-bit frame time. The caller's header follows them unchanged.
        ASSERT_EQ(r.format.size(), sizeof h + 48);
        VIDEOINFOHEADER info;
        // Copied out because the byte vector promises no alignment for the structure.
        std::memcpy(&info, r.format.data(), sizeof info);
        EXPECT_EQ(info.AvgTimePerFrame, c.avgTimePerFrame) << c.fps;
        EXPECT_EQ(info.dwBitRate, 1000000u);
        EXPECT_EQ(info.rcSource.right, 352);
        EXPECT_EQ(info.rcTarget.bottom, 288);
        EXPECT_EQ(std::memcmp(&info.bmiHeader, &h, sizeof h), 0);
        EXPECT_TRUE(r.video);
        EXPECT_EQ(r.subtype, kXvid);
        EXPECT_EQ(r.streamNumber, -1);
    }
    // Milliseconds become 100-ns units, a factor of 10,000.
    EXPECT_EQ(media::WMVWriter::sampleTime(1234), 12340000);
}

// Walks one writer through its states: nothing declared, declared, writing, stopped. The add calls
// return the new stream's index or -1, the start returns 1 or 0, and a write returns 1 or -1, so
// zero is a success for an add and a failure for a start.
TEST(WMVWriterTest, ResultsOfTheStreamAndWriteCalls) {
    TempDir dir;
    BITMAPINFOHEADER h = bitmapHeader(352, 288, 24, kXvid);
    Mp3Format mp3 = mp3Format();
    // Null handle.
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(nullptr, &h, sizeof h, 1000, 25, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(nullptr, &mp3.wfx, sizeof mp3, 0), -1);
    EXPECT_EQ(OsmoStartWMVWriter(nullptr, dir.file("a.asf").c_str()), 0);
    EXPECT_EQ(OsmoWMVWriterWrite(nullptr, 0, 0, "x", 1, 1), -1);
    EXPECT_EQ(OsmoStopWMVWriter(nullptr), -1);
    EXPECT_EQ(OsmoDestroyWMVWriter(nullptr), 1);

    Writer w;
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, nullptr, sizeof h, 1000, 25, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, 0, 1000, 25, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, 20, 1000, 25, 0), -1);  // shorter than a header
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 0, 25, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000, 0, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, nullptr, sizeof mp3, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, 0, 0), -1);
    EXPECT_EQ(OsmoWMVWriterWrite(w.h, 0, 0, "x", 1, 1), -1);  // nothing declared, not started

    // Video and audio share one index sequence in the order of the calls, so the video stream is 0
    // and the audio stream is 1. These are the numbers a write takes.
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000000, 25, 0), 0);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), 1);
    EXPECT_EQ(OsmoWMVWriterWrite(w.h, 0, 0, "x", 1, 1), -1);  // not started
    ASSERT_EQ(OsmoStartWMVWriter(w.h, dir.file("a.asf").c_str()), 1);
    EXPECT_EQ(OsmoStartWMVWriter(w.h, dir.file("b.asf").c_str()), 0);  // already writing
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000000, 25, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), -1);
    // With two streams declared the valid indexes are 0 and 1. The list tries both neighbours of
    // that range, and 15 and 16 on either side of the limit of 16 streams.
    for (int stream : {-1, 2, 3, 15, 16, 100}) {
        EXPECT_EQ(OsmoWMVWriterWrite(w.h, stream, 0, "x", 1, 1), -1) << stream;
    }
    EXPECT_EQ(OsmoStopWMVWriter(w.h), 1);
    // After the stop even 0 and 1 are refused, though they were valid while the file was open.
    for (int stream = -1; stream <= 16; ++stream) {
        EXPECT_EQ(OsmoWMVWriterWrite(w.h, stream, 40, "x", 1, 1), -1) << stream;
    }
    // The streams were forgotten: a start now declares none.
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), 0);
}

TEST(WMVWriterTest, SeventeenthStreamIsRefused) {
    Writer w;
    Mp3Format mp3 = mp3Format();
    // The limit covers both kinds together: sixteen audio streams leave no room for a video stream
    // either.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), i);
    }
    BITMAPINFOHEADER h = bitmapHeader(352, 288, 24, kXvid);
    EXPECT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), -1);
    EXPECT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000000, 25, 0), -1);
}

TEST(WMVWriterTest, FailedStartKeepsTheStreams) {
    TempDir dir;
    Writer w;
    BITMAPINFOHEADER h = bitmapHeader(352, 288, 24, kXvid);
    ASSERT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000000, 25, 0), 0);
    EXPECT_EQ(OsmoStartWMVWriter(w.h, dir.file("missing/dir/a.asf").c_str()), 0);
    EXPECT_EQ(OsmoStartWMVWriter(w.h, nullptr), 0);
    // A failed start leaves the writer in the declared state, where writes are still refused.
    EXPECT_EQ(OsmoWMVWriterWrite(w.h, 0, 0, "x", 1, 1), -1);
    ASSERT_EQ(OsmoStartWMVWriter(w.h, dir.file("a.asf").c_str()), 1);
    SampleEncoder enc(352, 288, 25);
    const Packet p = enc.encode(testPicture(352, 288, 0));
    EXPECT_EQ(OsmoWMVWriterWrite(w.h, 0, 0, p.data.data(), static_cast<int>(p.data.size()), 1), 1);
    EXPECT_EQ(OsmoStopWMVWriter(w.h), 1);
    const auto streams = probe(dir.file("a.asf"), "-show_streams")["streams"];
    // Exactly one stream shows that the two failed starts neither dropped the declaration nor
    // added it again.
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_tag_string"], "XVID");
}

// A recording as the session library makes it: XVID video and the declared
// MP3 stream, samples with their times and key flags, decoded back.
TEST(WMVWriterTest, FileHoldsTheDeclaredStreamsTheFramesTheirTimesAndKeys) {
    TempDir dir;
    const std::string file = dir.file("room.asf");
    constexpr int kW = 352, kH = 288, kFrames = 30;
    Writer w;
    BITMAPINFOHEADER h = bitmapHeader(kW, kH, 24, kXvid);
    Mp3Format mp3 = mp3Format();
    ASSERT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 1000000, 25, 0), 0);
    ASSERT_EQ(OsmoWMVWriterAddAudioStream(w.h, &mp3.wfx, sizeof mp3, 0), 1);
    ASSERT_EQ(OsmoStartWMVWriter(w.h, file.c_str()), 1);
    SampleEncoder enc(kW, kH, 25);
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<int> times;
    std::vector<bool> keys;
    for (int i = 0; i < kFrames; ++i) {
        sent.push_back(testPicture(kW, kH, i));
        const Packet p = enc.encode(sent.back());
        ASSERT_FALSE(p.data.empty());
        // Frames come 40 ms apart except around frame 20: frame 19 is at 760, frame 20 at 1234 and
        // frame 21 at 21 * 40 + 440 = 1280. The times still rise, but the uneven gaps would expose
        // a writer that derives them from the declared frame rate instead of taking the caller's.
        const int t = i == 20 ? 1234 : i * 40 + (i > 20 ? 440 : 0);
        times.push_back(t);
        // The encoder decides which frames are keys; the flag is kept so that the file can be
        // compared with what was handed over.
        keys.push_back(p.key);
        ASSERT_EQ(OsmoWMVWriterWrite(w.h, 0, t, p.data.data(), static_cast<int>(p.data.size()),
                                     p.key ? 1 : 0),
                  1);
    }
    // The file is read back only after the stop, when the writer has finished it.
    ASSERT_EQ(OsmoStopWMVWriter(w.h), 1);

    // Without -count_frames ffprobe does not decode the stream and gives no nb_read_frames. It
    // prints that count and the sample rate as strings but sizes and channels as numbers, hence
    // the mixed comparisons below.
    const auto streams = probe(file, "-count_frames -show_streams")["streams"];
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]["codec_type"], "video");
    EXPECT_EQ(streams[0]["codec_name"], "mpeg4");
    EXPECT_EQ(streams[0]["codec_tag_string"], "XVID");
    EXPECT_EQ(streams[0]["width"], kW);
    EXPECT_EQ(streams[0]["height"], kH);
    EXPECT_EQ(streams[0]["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(streams[1]["codec_type"], "audio");
    EXPECT_EQ(streams[1]["codec_name"], "mp3");
    EXPECT_EQ(streams[1]["sample_rate"], "16000");
    EXPECT_EQ(streams[1]["channels"], 1);

    // The frame time and the buffer window in the header's Extended Stream
    // Properties of stream 1; the file size in the header still matches.
    {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        const unsigned char guid[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                                        0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
        const auto at = bytes.find(std::string(reinterpret_cast<const char*>(guid), 16));
        // Needed before the offsets are used: npos + 44 would wrap round to a small position and
        // read unrelated bytes.
        ASSERT_NE(at, std::string::npos);
        std::uint32_t bufferMs = 0;
        std::uint16_t stream = 0;
        std::int64_t timePerFrame = 0;
        // Offsets count from the start of the object's identifier, which is followed by its 8-byte
        // size. The fields are little-endian and may be unaligned, so they are copied out, which
        // gives the right values on a little-endian host.
        std::memcpy(&bufferMs, bytes.data() + at + 44, 4);
        std::memcpy(&stream, bytes.data() + at + 72, 2);
        std::memcpy(&timePerFrame, bytes.data() + at + 76, 8);
        EXPECT_EQ(bufferMs, 3000u);
        // ASF numbers its streams from 1, so the writer's index 0 appears as stream 1.
        EXPECT_EQ(stream, 1);
        EXPECT_EQ(timePerFrame, 400000);
        const unsigned char fileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
        const auto fp = bytes.find(std::string(reinterpret_cast<const char*>(fileProperties), 16));
        ASSERT_NE(fp, std::string::npos);
        std::uint64_t fileSize = 0;
        // The file size field comes after the identifier, the object size and a 16-byte file id:
        // 16 + 8 + 16 = 40.
        std::memcpy(&fileSize, bytes.data() + fp + 40, 8);
        EXPECT_EQ(fileSize, bytes.size());
    }

    const auto packets = probe(file, "-select_streams v:0 -show_packets")["packets"];
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kFrames));
    // Times are compared relative to the first packet, since the container may shift them all by a
    // constant. The first sample was written at 0, so the differences equal the times sent: frame
    // 20 must come out at 1.234 s, or 12340000 units.
    const double start = std::stod(packets[0]["pts_time"].get<std::string>());
    for (int i = 0; i < kFrames; ++i) {
        const double pts = std::stod(packets[i]["pts_time"].get<std::string>()) - start;
        // 100-ns units of the sample time, seen through the file's time base.
        EXPECT_EQ(std::llround(pts * 1e7), media::WMVWriter::sampleTime(times[i])) << i;
        EXPECT_EQ(packets[i]["flags"].get<std::string>()[0] == 'K', keys[i]) << i;
    }
    // Makes sure that the sample holds both key and other frames; with one kind alone the flag
    // comparison above would prove little.
    EXPECT_TRUE(keys[0]);
    EXPECT_TRUE(keys[10]);
    EXPECT_FALSE(keys[1]);

    const auto frames = decodeFrames(file, kW, kH);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        // The codec is lossy, so the pictures are compared by their signal-to-noise ratio.
        // Comparing index by index also catches frames that were lost or swapped.
        EXPECT_GT(psnr(frames[i], sent[i], kW, kH), 30.0) << i;
    }
}

// The clean-point flag is the caller's: stored on direct writes, never on
// writes through the writer's input. MS-MPEG-4 is not parsed on reading, so
// the flags ffprobe shows are the file's.
TEST(WMVWriterTest, KeyFlagsAreTheCallersOnDirectWritesOnly) {
    TempDir dir;
    constexpr std::uint32_t kMp42 = fourcc('M', 'P', '4', '2');
    // The last argument of the add call picks the path: 0 writes samples directly, 1 sends them
    // through the writer's input.
    for (int inputFlag : {0, 1}) {
        const std::string file = dir.file("flags" + std::to_string(inputFlag) + ".asf");
        Writer w;
        BITMAPINFOHEADER h = bitmapHeader(176, 144, 24, kMp42);
        ASSERT_EQ(OsmoWMVWriterAddVideoStream(w.h, &h, sizeof h, 500000, 25, inputFlag), 0);
        ASSERT_EQ(OsmoStartWMVWriter(w.h, file.c_str()), 1);
        SampleEncoder enc(176, 144, 25, AV_CODEC_ID_MSMPEG4V2);
        // This pattern is chosen by hand and is independent of the encoder's own key frames, so a
        // match shows that the flag came from the caller and not from the data.
        const bool given[] = {true, false, true, false, false, true};
        for (int i = 0; i < 6; ++i) {
            const Packet p = enc.encode(testPicture(176, 144, i));
            ASSERT_EQ(OsmoWMVWriterWrite(w.h, 0, i * 40, p.data.data(),
                                         static_cast<int>(p.data.size()), given[i] ? 1 : 0),
                      1);
        }
        OsmoStopWMVWriter(w.h);
        const auto packets = probe(file, "-show_packets")["packets"];
        ASSERT_EQ(packets.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            const bool key = packets[i]["flags"].get<std::string>()[0] == 'K';
            // Sample 2 is given as a key: with input 0 it must read back as one, with input 1 it
            // must not. Samples given as false stay false on both paths.
            EXPECT_EQ(key, inputFlag == 0 && given[i]) << "input " << inputFlag << " sample " << i;
        }
    }
}

// ---------------------------------------------------------------------------
// JPEG export.

TEST(JpegExportTest, FiveBitExpansion) {
    const int expected[32] = {0,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,
                              96,  104, 112, 120, 128, 136, 144, 152, 160, 168, 176,
                              184, 192, 200, 208, 216, 224, 232, 240, 248, 255};
    for (unsigned v = 0; v < 32; ++v) {
        EXPECT_EQ(media::expandFiveBits(v), expected[v]) << v;
    }
}

// A bitmap of a given depth with its colour table, and the colours it means.
struct TestDib {
    std::vector<std::uint8_t> header;  // BITMAPINFOHEADER + colour table
    std::vector<std::uint8_t> bits;
    std::vector<std::uint8_t> rgb;  // expected, top-down
    // Points into the header vector, so it holds until that vector is resized or destroyed. The
    // colour table lies directly behind the structure, where a reader of a packed bitmap looks for
    // it.
    const BITMAPINFOHEADER* info() const {
        return reinterpret_cast<const BITMAPINFOHEADER*>(header.data());
    }
};

// 64 x 48 in 16 x 16 blocks of flat colours (so the JPEG keeps them well).
TestDib makeDib(int bits) {
    constexpr int kW = 64, kH = 48;
    TestDib d;
    // A table exists up to 8 bits, with 2, 16 or 256 entries for the depths used here. Deeper
    // bitmaps carry their colours in the pixels and get a count of 0.
    const int colours = bits <= 8 ? (1 << bits) : 0;
    BITMAPINFOHEADER h = bitmapHeader(kW, kH, bits);
    h.biClrUsed = static_cast<std::uint32_t>(colours);
    d.header.resize(sizeof h + colours * 4);
    std::memcpy(d.header.data(), &h, sizeof h);
    // Three different factors spread the entries so that a wrong index or swapped channels show up
    // as a wrong colour. Index 3 gives 35, 3 and 37.
    auto paletteColour = [](int i) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>((i * 97) % 256),
                                           static_cast<std::uint8_t>((i * 53 + 100) % 256),
                                           static_cast<std::uint8_t>((i * 31 + 200) % 256)};
    };
    for (int i = 0; i < colours; ++i) {
        const auto c = paletteColour(i);
        // Table entries are stored blue, green, red; the fourth byte stays 0 from the resize.
        d.header[sizeof h + i * 4 + 0] = c[2];
        d.header[sizeof h + i * 4 + 1] = c[1];
        d.header[sizeof h + i * 4 + 2] = c[0];
    }
    // Rows are padded to whole 4-byte units: 1 bit per pixel gives (64 + 31) / 32 * 4 = 8 bytes,
    // and 24 bits give 192, which needs no padding at this width.
    const int stride = (kW * bits + 31) / 32 * 4;
    d.bits.assign(static_cast<std::size_t>(stride) * kH, 0);
    d.rgb.resize(kW * kH * 3);
    for (int y = 0; y < kH; ++y) {
        // The stored rows run bottom-up, as a positive height means, so picture row 0 goes to
        // stored row 47. The expected colours are kept top-down.
        std::uint8_t* row = d.bits.data() + static_cast<std::size_t>(kH - 1 - y) * stride;
        for (int x = 0; x < kW; ++x) {
            const int block = (y / 16) * 4 + x / 16;  // 0..11
            std::array<std::uint8_t, 3> c{};
            switch (bits) {
                case 1: {
                    // Two colours are available, so blocks alternate between them. The leftmost
                    // pixel takes the highest bit of its byte, and the OR relies on the bits
                    // having been zeroed.
                    const int index = block % 2;
                    row[x / 8] |= static_cast<std::uint8_t>(index << (7 - x % 8));
                    c = paletteColour(index);
                    break;
                }
                case 4: {
                    const int index = block;
                    // The even pixel of a pair takes the high half of the byte. Block numbers end
                    // at 11, so they fit into four bits.
                    row[x / 2] |= static_cast<std::uint8_t>(index << (x % 2 == 0 ? 4 : 0));
                    c = paletteColour(index);
                    break;
                }
                case 8: {
                    // Spreads the indexes over the table, from 3 up to 11 * 20 + 3 = 223, to reach
                    // beyond the first 16 entries.
                    const int index = block * 20 + 3;
                    row[x] = static_cast<std::uint8_t>(index);
                    c = paletteColour(index);
                    break;
                }
                case 16: {
                    // Five bits per channel with red on top and the low byte stored first. Block 5
                    // has red 3, green 24 and blue 21, which makes 0x0F15, stored as 0x15, 0x0F.
                    // The expected colour uses the export's own expansion, whose values
                    // FiveBitExpansion checks separately.
                    const unsigned r = (block * 7) % 32, g = (block * 3 + 9) % 32,
                                   b = (31 - block * 2) % 32;
                    const unsigned v = r << 10 | g << 5 | b;
                    row[x * 2] = static_cast<std::uint8_t>(v);
                    row[x * 2 + 1] = static_cast<std::uint8_t>(v >> 8);
                    c = {media::expandFiveBits(r), media::expandFiveBits(g),
                         media::expandFiveBits(b)};
                    break;
                }
                default: {
                    c = {static_cast<std::uint8_t>(block * 20),
                         static_cast<std::uint8_t>(250 - block * 15),
                         static_cast<std::uint8_t>(block * 9 + 30)};
                    const int step = bits / 8;
                    row[x * step + 0] = c[2];
                    row[x * step + 1] = c[1];
                    row[x * step + 2] = c[0];
                    if (step == 4) {
                        // A non-zero filler that is absent from the expected colours, so an export
                        // that took the fourth byte for a colour would fail.
                        row[x * step + 3] = 0xAB;
                    }
                    break;
                }
            }
            std::memcpy(&d.rgb[(y * kW + x) * 3], c.data(), 3);
        }
    }
    return d;
}

struct Decoded {
    int width = 0, height = 0, components = 0;
    std::vector<std::uint8_t> rgb;
};

// Decodes a file to top-down RGB. A file that cannot be opened gives a width of 0, which the
// callers' size checks turn into a failure. The standard error handler of libjpeg ends the process
// on a fatal decoding error, so a damaged file stops the whole test run.
Decoded readJpeg(const std::string& file) {
    Decoded out;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    // The error handler has to be in place before the decompressor is created, because creating it
    // can already report errors.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    // Set between reading the header, which fills in a default, and starting the decompression,
    // which fixes the output format.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = static_cast<int>(cinfo.output_width);
    out.height = static_cast<int>(cinfo.output_height);
    out.components = cinfo.output_components;
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        // The row address follows output_scanline, which the read call advances; that is also what
        // ends the loop.
        JSAMPROW row =
            out.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return out;
}

TEST(JpegExportTest, EveryDepthDecodesBackToTheSourcePixels) {
    TempDir dir;
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        const TestDib d = makeDib(bits);
        const std::string file = dir.file("p" + std::to_string(bits) + ".jpg");
        ASSERT_EQ(OsmoBmpArrayToJpegFile(file.c_str(), d.bits.data(), 1, d.info(), 95), 1) << bits;
        const Decoded j = readJpeg(file);
        ASSERT_EQ(j.width, 64) << bits;
        ASSERT_EQ(j.height, 48) << bits;
        ASSERT_EQ(j.components, 3);
        // Compared away from the block edges, where the JPEG rings.
        double worst = 0;
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                // Keeps the pixels at 3 to 12 of each 16-pixel block in both directions, which
                // leaves a 10 x 10 core.
                if (x % 16 < 3 || x % 16 > 12 || y % 16 < 3 || y % 16 > 12) {
                    continue;
                }
                for (int c = 0; c < 3; ++c) {
                    const std::size_t i = (static_cast<std::size_t>(y) * 64 + x) * 3 + c;
                    worst = std::max(worst, std::abs(double(j.rgb[i]) - double(d.rgb[i])));
                }
            }
        }
        EXPECT_LE(worst, 12.0) << bits << " bits";
    }
}

TEST(JpegExportTest, TopDownBitmapKeepsItsRowOrder) {
    TempDir dir;
    TestDib d = makeDib(24);
    // The same picture stored top-down.
    const int stride = 64 * 3;
    // Reversing the rows needs no padding: 64 * 3 = 192 is already a multiple of 4.
    std::vector<std::uint8_t> flipped(d.bits.size());
    for (int y = 0; y < 48; ++y) {
        std::memcpy(&flipped[y * stride], &d.bits[(47 - y) * stride], stride);
    }
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(d.header.data());
    // A negative height marks the rows as top-down; the magnitude is still the number of rows.
    h->biHeight = -48;
    const std::string file = dir.file("td.jpg");
    ASSERT_EQ(OsmoBmpArrayToJpegFile(file.c_str(), flipped.data(), 1, h, 95), 1);
    const Decoded j = readJpeg(file);
    ASSERT_EQ(j.height, 48);
    // This pixel lies in the middle of block 11, whose red is 220. If the sign of the height were
    // ignored, block 3 with red 60 would appear here, far outside the tolerance.
    const std::size_t i = (static_cast<std::size_t>(40) * 64 + 56) * 3;  // bottom-right block
    EXPECT_NEAR(j.rgb[i], d.rgb[i], 12);
    EXPECT_NEAR(j.rgb[i + 1], d.rgb[i + 1], 12);
}

TEST(JpegExportTest, Results) {
    TempDir dir;
    const TestDib d = makeDib(24);
    const std::string file = dir.file("r.jpg");
    struct Case {
        const char* what;
        const char* name;
        const void* bits;
        int n;
        const BITMAPINFOHEADER* header;
        int quality;
        int result;
    };
    const Case cases[] = {
        {"null name", nullptr, d.bits.data(), 1, d.info(), 80, 0},
        {"null bits", file.c_str(), nullptr, 1, d.info(), 80, 0},
        {"null header", file.c_str(), d.bits.data(), 1, nullptr, 80, 0},
        {"zero count", file.c_str(), d.bits.data(), 0, d.info(), 80, 0},
        {"quality 101", file.c_str(), d.bits.data(), 1, d.info(), 101, 0},
        {"quality -1", file.c_str(), d.bits.data(), 1, d.info(), -1, 0},
        {"unwritable", "/nonexistent-dir/x.jpg", d.bits.data(), 1, d.info(), 80, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsmoBmpArrayToJpegFile(c.name, c.bits, c.n, c.header, c.quality), c.result)
            << c.what;
        // Holds also for the unwritable case, which uses another path. It depends on these cases
        // running before the successful exports at the end, which do create the file.
        EXPECT_FALSE(fs::exists(file)) << c.what;
    }
    // Depths the export does not convert, and compressed bitmaps, are refused
    // before anything is written.
    for (int bits : {0, 2, 15, 48}) {
        // The bitmap stays a valid 24-bit one apart from the patched depth, so the depth alone
        // must cause the refusal.
        TestDib other = makeDib(24);
        reinterpret_cast<BITMAPINFOHEADER*>(other.header.data())->biBitCount =
            static_cast<std::uint16_t>(bits);
        EXPECT_EQ(OsmoBmpArrayToJpegFile(file.c_str(), other.bits.data(), 1, other.info(), 80), 0)
            << bits;
    }
    // Eight bits is an accepted depth, so here the compression field is what gets the bitmap
    // refused.
    TestDib rle = makeDib(8);
    reinterpret_cast<BITMAPINFOHEADER*>(rle.header.data())->biCompression = 1;
    EXPECT_EQ(OsmoBmpArrayToJpegFile(file.c_str(), rle.bits.data(), 1, rle.info(), 80), 0);
    EXPECT_FALSE(fs::exists(file));
    // Both ends of the quality range are accepted, next to the refused -1 and 101. The count of 7
    // succeeds as 1 does, although the buffer holds one picture. The second pass writes over the
    // file of the first.
    for (int q : {0, 100}) {
        EXPECT_EQ(OsmoBmpArrayToJpegFile(file.c_str(), d.bits.data(), 7, d.info(), q), 1) << q;
        EXPECT_EQ(readJpeg(file).width, 64);
    }
}

}  // namespace

}  // namespace parla::media::test
