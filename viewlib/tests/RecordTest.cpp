// The two recorders on the real writer and codecs; files read back with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "Support.h"
#include "media/Osmo.h"
#include "media/tests/VideoSamples.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "testsupport/TempDir.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/record/OwnStreamRecorder.h"
#include "viewlib/record/RoomVideoRecorder.h"
#include "viewlib/video/CaptureHub.h"

namespace parla::viewlib::test {

namespace {

using namespace media::test;
using parla::viewlib::record::OwnStreamRecorder;
using parla::viewlib::record::RoomVideoRecorder;
namespace fs = std::filesystem;

// Feeds the own-stream and room recorders with generated pictures and compares the resulting files
// with what went in. The own stream arrives already encoded and needs prepare with the camera's
// format before frames reach a file; the room recorder takes raw pictures and encodes them itself.
// Time comes from a manual clock that the tests move between frames, except in the last test,
// which runs real processes in real time. A file is probed after a stop, a second start or a new
// prepare has finished it.
class RecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_.open(dir_ + "/viewlib.log");
        log_.setLevel(platform::Log::kDebug);
    }
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    std::string logText() const {
        // A missing log reads as empty text, so a search in it fails as a normal expectation.
        return testsupport::readFile(dir_ + "/viewlib.log").value_or("");
    }
    static nlohmann::json streams(const std::string& path) {
        // The two count options make ffprobe read the whole file and add nb_read_frames (decoded)
        // and nb_read_packets (stored). Both come as JSON strings, which is why the tests compare
        // them with text.
        return nlohmann::json::parse(
            runCommand("ffprobe -v error -of json -count_frames -count_packets "
                       "-show_streams -show_format '" +
                       path + "'"));
    }

    testsupport::TempDir tmp_{"viewlib-record"};
    // Members are set up in the order they are declared, so dir_ must stay below tmp_, whose path
    // it copies. In the other direction log_ is destroyed before tmp_.
    const std::string dir_ = tmp_.path();
    platform::Log log_;
    platform::ManualClock clock_{5000};
};

// What the capture hub's XVID encoder gives: its output format block and
// encoded frames.
struct OwnCamera {
    static constexpr int kW = 320, kH = 240;
    OwnCamera() : encoder(kW, kH, 25) {
        format = bitmapHeader(kW, kH, 24, fourcc('X', 'V', 'I', 'D'));
    }
    Packet frame(int i) {
        // Keeps the source of each encoded picture in call order. Index i here matches frame i of
        // a file only if the file holds the frames from the first call on without gaps.
        pictures.push_back(testPicture(kW, kH, i));
        return encoder.encode(pictures.back());
    }
    SampleEncoder encoder;
    BITMAPINFOHEADER format;
    std::vector<std::vector<std::uint8_t>> pictures;
};

TEST_F(RecordTest, OwnStreamIsWrittenAsEncodedAndDecodesToThePicturesSent) {
    OwnCamera camera;
    OwnStreamRecorder recorder(clock_, log_);
    // Prepare fixes the stream numbers, video 0 and audio 1, before any file is started.
    recorder.prepare(&camera.format, sizeof camera.format);
    EXPECT_EQ(recorder.videoStream(), 0);
    EXPECT_EQ(recorder.audioStream(), 1);
    const std::string path = file("own.wmv");
    EXPECT_NE(recorder.start(path.c_str()), 0u);
    EXPECT_TRUE(recorder.recording());
    constexpr int kFrames = 25;
    for (int i = 0; i < kFrames; ++i) {
        const Packet p = camera.frame(i);
        recorder.writeFrame(p.data.data(), static_cast<int>(p.data.size()), p.key);
        // 40 ms a frame is the 25 frames a second that the encoder was set up for.
        clock_.advance(40);
    }
    EXPECT_EQ(recorder.framesWritten(), kFrames);
    // Finishing an own-stream file gives 1, whereas the room recorder's stop gives 0.
    EXPECT_EQ(recorder.stop(), 1);
    EXPECT_FALSE(recorder.recording());
    // Frames after the stop go nowhere.
    const Packet late = camera.frame(99);
    // The count of 25 read back from the file below shows that this frame was not added. Its
    // picture sits at index 25 of camera.pictures, past the end of the comparison loop.
    recorder.writeFrame(late.data.data(), static_cast<int>(late.data.size()), late.key);

    const auto info = streams(path);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_tag_string"], "XVID");
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(info["streams"][1]["codec_name"], "mp3");
    EXPECT_EQ(info["streams"][1]["sample_rate"], "16000");
    const auto frames = decodeFrames(path, OwnCamera::kW, OwnCamera::kH);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        // 30 dB allows a mean squared error of about 65 per sample (255 * 255 / 1000), enough for
        // coding loss but not for a wrong or shifted picture.
        EXPECT_GT(psnr(frames[i], camera.pictures[i], OwnCamera::kW, OwnCamera::kH), 30.0) << i;
    }
}

// Started before the camera (and the sender) exist: the tick is given at
// once, the file begins when the writer is prepared.
TEST_F(RecordTest, OwnStreamStartedBeforeTheCameraGetsFramesOnceItRuns) {
    OwnCamera camera;
    OwnStreamRecorder recorder(clock_, log_);
    const std::string path = file("early.wmv");
    EXPECT_NE(recorder.start(path.c_str()), 0u);
    const Packet early = camera.frame(0);
    // This frame is lost: without a prepared writer it is neither counted nor kept for later, and
    // no file is created.
    recorder.writeFrame(early.data.data(), static_cast<int>(early.data.size()), early.key);
    EXPECT_EQ(recorder.framesWritten(), 0);
    EXPECT_FALSE(fs::exists(path));
    recorder.prepare(&camera.format, sizeof camera.format);
    for (int i = 1; i <= 5; ++i) {
        clock_.advance(40);
        const Packet p = camera.frame(i);
        // The encoder's first picture was the lost one, so frame 1 is marked as a key frame by
        // hand. The test therefore counts stored packets and doesn't compare decoded pictures.
        recorder.writeFrame(p.data.data(), static_cast<int>(p.data.size()), i == 1 || p.key);
    }
    EXPECT_EQ(recorder.framesWritten(), 5);
    EXPECT_EQ(recorder.stop(), 1);
    EXPECT_EQ(streams(path)["streams"][0]["nb_read_packets"], "5");
}

// A second recording on the same camera declares its streams again; a camera
// restart during a recording finishes the file.
TEST_F(RecordTest, OwnStreamSecondRecordingAndCameraRestart) {
    OwnCamera camera;
    OwnStreamRecorder recorder(clock_, log_);
    recorder.prepare(&camera.format, sizeof camera.format);
    // One prepare serves both files, so a stop must leave the recorder able to start again with
    // the same format.
    for (const char* name : {"one.wmv", "two.wmv"}) {
        recorder.start(file(name).c_str());
        for (int i = 0; i < 3; ++i) {
            const Packet p = camera.frame(i);
            recorder.writeFrame(p.data.data(), static_cast<int>(p.data.size()), p.key);
            clock_.advance(40);
        }
        EXPECT_EQ(recorder.stop(), 1);
        EXPECT_EQ(streams(file(name))["streams"].size(), 2u) << name;
        EXPECT_EQ(streams(file(name))["streams"][0]["nb_read_packets"], "3") << name;
    }
    recorder.start(file("three.wmv").c_str());
    const Packet p = camera.frame(7);
    recorder.writeFrame(p.data.data(), static_cast<int>(p.data.size()), true);
    // A new prepare ends the running recording by itself. The file is complete with its one packet
    // although stop was not called.
    recorder.prepare(&camera.format, sizeof camera.format);  // camera restart
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(streams(file("three.wmv"))["streams"][0]["nb_read_packets"], "1");
}

std::vector<std::uint8_t> roomPicture(int i) {
    return testPicture(RoomVideoRecorder::kWidth, RoomVideoRecorder::kHeight, i);
}
// This is the recorder's own size and depth, so pictures in this format need no scaling.
const BITMAPINFOHEADER kRoomFormat =
    bitmapHeader(RoomVideoRecorder::kWidth, RoomVideoRecorder::kHeight, 24);

TEST_F(RecordTest, RoomVideoFallsBackFromWmv3AndRecordsPositionZeroOnly) {
    RoomVideoRecorder recorder(clock_, log_);
    const std::string path = file("room.wmv");
    EXPECT_NE(recorder.start(path.c_str()), 0u);
    // The codec is known right after the start, before any picture has arrived, and the log tells
    // why it is not WMV3.
    EXPECT_EQ(recorder.codec(), fourcc('X', 'V', 'I', 'D'));
    EXPECT_NE(logText().find("no WMV3 encoder"), std::string::npos);
    std::vector<std::vector<std::uint8_t>> recorded;
    constexpr int kFrames = 50;  // 2 s at 25 frames/s
    for (int i = 0; i < kFrames; ++i) {
        const auto picture = roomPicture(i);
        recorder.onPicture(picture.data(), static_cast<int>(picture.size()), kRoomFormat, 0);
        recorded.push_back(picture);
        // Position 1 gets a different picture at the same clock time. If it were recorded, the
        // frame count would double and the comparison with recorded would fail.
        const auto other = roomPicture(i + 100);
        recorder.onPicture(other.data(), static_cast<int>(other.size()), kRoomFormat,
                           1);  // never recorded
        clock_.advance(40);
    }
    // Pictures of another size are scaled; too few bytes for the format are not read.
    const auto small = testPicture(176, 144, 0);
    recorder.onPicture(small.data(), static_cast<int>(small.size()), bitmapHeader(176, 144, 24), 0);
    // The same 528 * 144 = 76032 bytes are now declared as 352 x 288, which needs 1056 * 288 =
    // 304128. The picture is dropped, so the two calls add one frame, not two.
    recorder.onPicture(small.data(), static_cast<int>(small.size()), bitmapHeader(352, 288, 24), 0);
    EXPECT_EQ(recorder.framesWritten(), kFrames + 1);
    EXPECT_EQ(recorder.stop(), 0);
    // 0 means that no writer is open.
    EXPECT_EQ(recorder.codec(), 0u);

    const auto info = streams(path);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_tag_string"], "XVID");
    EXPECT_EQ(info["streams"][0]["width"], RoomVideoRecorder::kWidth);
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], std::to_string(kFrames + 1));
    EXPECT_EQ(info["streams"][1]["codec_name"], "mp3");
    // The 51 frames are stamped by the clock, the last one 50 * 40 = 2000 ms after the first. The
    // tolerance leaves room for the length of that last frame.
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 2.0, 0.1);
    const auto frames = decodeFrames(path, RoomVideoRecorder::kWidth, RoomVideoRecorder::kHeight);
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames + 1));
    double worst = 99;
    // Stops before the extra frame, which was scaled up from the small picture and has no entry in
    // recorded.
    for (int i = 0; i < kFrames; ++i) {
        worst = std::min(worst, psnr(frames[i], recorded[i], RoomVideoRecorder::kWidth,
                                     RoomVideoRecorder::kHeight));
    }
    // Lower than the own stream's 30 dB because the recorder encodes these pictures at a limited
    // bit rate. 22 dB is a mean squared error of about 410.
    EXPECT_GT(worst, 22.0);  // 512 kbit/s re-encoding
}

// Pictures of other sizes and depths become the recorder's 352 x 288 24-bit input.
TEST_F(RecordTest, RoomVideoScalesOtherPictures) {
    constexpr int kOutStride = RoomVideoRecorder::kImageSize / RoomVideoRecorder::kHeight;
    // Output pixel (x, y) counted from the top, as blue, green, red.
    auto at = [&](const std::vector<std::uint8_t>& out, int x, int y) {
        const std::uint8_t* p =
            &out[static_cast<std::size_t>(RoomVideoRecorder::kHeight - 1 - y) * kOutStride + x * 3];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    std::vector<std::uint8_t> out(RoomVideoRecorder::kImageSize);
    // 176 x 144, 24 bits: the source pixel (x / 2, y / 2).
    const auto small = testPicture(176, 144, 3);
    ASSERT_TRUE(RoomVideoRecorder::scalePicture(small.data(), static_cast<int>(small.size()),
                                                bitmapHeader(176, 144, 24), out.data()));
    // Bitmap rows are padded to a multiple of 4 bytes. 176 * 3 = 528 already is one, so the
    // rounding changes nothing here.
    const int stride = (176 * 3 + 3) / 4 * 4;
    // Two opposite corners and one inner point. (351, 287) maps to (175, 143), the source's last
    // pixel, so a scaler that steps too far would show here.
    for (auto [x, y] : {std::pair{0, 0}, std::pair{351, 287}, std::pair{100, 50}}) {
        const std::uint8_t* src =
            &small[static_cast<std::size_t>(143 - y / 2) * stride + (x / 2) * 3];
        EXPECT_EQ(at(out, x, y), (std::array<int, 3>{src[0], src[1], src[2]})) << x << "," << y;
    }
    // 640 x 480, 16 bits (5-5-5), red: (31 << 10).
    std::vector<std::uint8_t> red(640 * 480 * 2);
    for (std::size_t i = 0; i < red.size(); i += 2) {
        red[i] = 0x00;
        // The 16-bit value is 0x7C00, which is 31 << 10, stored low byte first.
        red[i + 1] = 0x7C;
    }
    ASSERT_TRUE(RoomVideoRecorder::scalePicture(red.data(), static_cast<int>(red.size()),
                                                bitmapHeader(640, 480, 16), out.data()));
    // Five bits become eight by a shift alone: 31 << 3 = 248, so full red doesn't reach 255.
    EXPECT_EQ(at(out, 200, 100), (std::array<int, 3>{0, 0, 248}));
    // 32 bits top-down: the first row in memory is the top one.
    std::vector<std::uint8_t> top(64 * 64 * 4, 0);
    for (int x = 0; x < 64; ++x) {
        top[x * 4 + 1] = 200;  // green in the top row
    }
    BITMAPINFOHEADER topDown = bitmapHeader(64, 64, 32);
    // A negative height marks rows stored from the top down. Read the other way round, the green
    // row would come out at the bottom.
    topDown.biHeight = -64;
    ASSERT_TRUE(RoomVideoRecorder::scalePicture(top.data(), static_cast<int>(top.size()), topDown,
                                                out.data()));
    EXPECT_EQ(at(out, 10, 0), (std::array<int, 3>{0, 200, 0}));
    // Output row 287 comes from source row 287 * 64 / 288 = 63, which is black.
    EXPECT_EQ(at(out, 10, 287), (std::array<int, 3>{0, 0, 0}));
    // Refused: too few bytes, 8 bits, compressed.
    EXPECT_FALSE(RoomVideoRecorder::scalePicture(small.data(), static_cast<int>(small.size()) - 1,
                                                 bitmapHeader(176, 144, 24), out.data()));
    EXPECT_FALSE(RoomVideoRecorder::scalePicture(small.data(), static_cast<int>(small.size()),
                                                 bitmapHeader(176, 144, 8), out.data()));
    EXPECT_FALSE(RoomVideoRecorder::scalePicture(small.data(), static_cast<int>(small.size()),
                                                 bitmapHeader(176, 144, 24, 1), out.data()));
}

TEST_F(RecordTest, RoomVideoSecondStartReplacesTheWriter) {
    RoomVideoRecorder recorder(clock_, log_);
    recorder.start(file("first.wmv").c_str());
    for (int i = 0; i < 4; ++i) {
        const auto picture = roomPicture(i);
        recorder.onPicture(picture.data(), static_cast<int>(picture.size()), kRoomFormat, 0);
        clock_.advance(40);
    }
    // Starting again without a stop finishes the first file and sets the frame count back to 0.
    // The packet counts, 4 and 6, show that no picture went to the wrong file.
    recorder.start(file("second.wmv").c_str());
    EXPECT_EQ(recorder.framesWritten(), 0);
    for (int i = 0; i < 6; ++i) {
        const auto picture = roomPicture(i);
        recorder.onPicture(picture.data(), static_cast<int>(picture.size()), kRoomFormat, 0);
        clock_.advance(40);
    }
    recorder.stop();
    EXPECT_EQ(streams(file("first.wmv"))["streams"][0]["nb_read_packets"], "4");
    EXPECT_EQ(streams(file("second.wmv"))["streams"][0]["nb_read_packets"], "6");
}

TEST_F(RecordTest, RoomVideoIntoAnUnwritablePlaceRecordsNothing) {
    RoomVideoRecorder recorder(clock_, log_);
    // A tick comes back even though the file can't be created, so the caller can't tell from it.
    // The failure shows in the log and in the frame count that stays at 0.
    EXPECT_NE(recorder.start("/nonexistent-dir/room.wmv"), 0u);
    const auto picture = roomPicture(0);
    recorder.onPicture(picture.data(), static_cast<int>(picture.size()), kRoomFormat, 0);
    EXPECT_EQ(recorder.framesWritten(), 0);
    EXPECT_NE(logText().find("cannot write /nonexistent-dir/room.wmv"), std::string::npos);
    EXPECT_EQ(recorder.stop(), 0);
}

// Mode 0 through the room server: started before the login is accepted, the
// file gets the own stream (here the still picture, XVID) as it is sent, and
// ffmpeg decodes every frame of it back to that picture.
TEST_F(RecordTest, OwnStreamThroughTheRoomDecodesToThePictureSent) {
    using namespace test;
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
    }
    RoomdProcess server;
    ASSERT_TRUE(server.start({"trust-claimed-level = true"}));
    const std::string path = file("own stream.wmv");
    ClientProcess alice;
    ASSERT_TRUE(
        alice.start({"--port", std::to_string(server.port()), "--gid", "10001", "--room", "1001",
                     "--nick", "alice", "--level", "100", "--video", "1", "--codec", "2"}));
    // Sent before the test waits for LOGGED_IN, so the recorder may have to hold the start until
    // the stream exists.
    ASSERT_TRUE(alice.send("record 0 " + path));
    const auto started = alice.waitLine({"OK record"});
    ASSERT_TRUE(started);
    EXPECT_NE(*started, "OK record 0");
    ASSERT_TRUE(alice.waitLine({"LOGGED_IN"}));
    ASSERT_TRUE(alice.send("queue"));  // mic 1: the picture goes out every 100 ms
    // Status 1 is waited for first, so the second below covers time in which pictures are sent and
    // not the wait for the microphone.
    ASSERT_TRUE(alice.waitLine({"TOKEN_STATUS", "status=1"}));
    // A second of the stream as it goes out (10 pictures a second).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(alice.send("stoprecord 0"));
    EXPECT_TRUE(alice.waitLine({"OK stoprecord 1"}));
    EXPECT_EQ(alice.quit(), 0);

    const auto info = streams(path);
    ASSERT_EQ(info["streams"].size(), 2u);
    EXPECT_EQ(info["streams"][0]["codec_tag_string"], "XVID");
    const int packets = std::stoi(info["streams"][0]["nb_read_packets"].get<std::string>());
    // About 10 pictures are due in the second; 5 leaves room for a slow machine.
    EXPECT_GE(packets, 5);
    const auto frames =
        decodeFrames(path, parla::viewlib::kStillWidth, parla::viewlib::kStillHeight);
    // Equal counts mean that the file begins with a picture that can be decoded alone: a stream
    // joined in the middle would lose its first frames.
    EXPECT_EQ(static_cast<int>(frames.size()), packets);  // every frame decodes
    const auto still = parla::viewlib::drawStillPicture();
    double worst = 99;
    for (const auto& f : frames) {
        // The source doesn't change, so each frame is measured against the same picture and the
        // worst one decides.
        worst = std::min(worst,
                         psnr(f, still, parla::viewlib::kStillWidth, parla::viewlib::kStillHeight));
    }
    std::printf("own stream: %d frames, worst PSNR %.1f dB\n", packets, worst);
    EXPECT_GT(worst, 30.0);
}

}  // namespace

}  // namespace parla::viewlib::test
