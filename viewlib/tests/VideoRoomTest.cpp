// Video through the real room server: one headless client holds mic 1 and
// sends (no camera here, so the still picture; the test camera when the media
// library offers one), two others decode it and write what they get.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "Support.h"
#include "VideoRun.h"
#include "testsupport/TempDir.h"
#include "tools/testenv/MissingPart.h"
#include "viewlib/video/CaptureHub.h"

namespace parla::viewlib::test {

namespace fs = std::filesystem;

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // top-down
};

std::optional<Picture> readPpm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    Picture p;
    int maxval = 0;
    if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255) {
        return std::nullopt;
    }
    in.get();
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    if (!in.read(reinterpret_cast<char*>(p.rgb.data()), static_cast<long>(p.rgb.size()))) {
        return std::nullopt;
    }
    return p;
}

// PSNR of a decoded picture against the still picture (24-bit BGR bottom-up).
double psnrAgainstStill(const Picture& p) {
    const auto still = parla::viewlib::drawStillPicture();
    const int stride = (parla::viewlib::kStillWidth * 3 + 3) / 4 * 4;
    double sum = 0;
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t* s = still.data() + (p.height - 1 - y) * stride;
        const std::uint8_t* d = p.rgb.data() + static_cast<std::size_t>(y) * p.width * 3;
        for (int x = 0; x < p.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double e = double(d[x * 3 + c]) - s[x * 3 + 2 - c];
                sum += e * e;
            }
        }
    }
    const double mse = sum / (double(p.width) * p.height * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Saved pictures by sender and position ("NNNNNN-sidS-posP.ppm").
std::map<std::string, int> savedBy(const fs::path& dir) {
    std::map<std::string, int> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".ppm") {
            const auto dash = name.find('-');
            out[name.substr(dash + 1, name.size() - dash - 5)]++;
        }
    }
    return out;
}

class VideoRoomTest : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
            PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
        }
    }
    void TearDown() override { clients_.clear(); }

    ClientProcess& client(const std::string& nick, int gid, std::vector<std::string> extra) {
        auto c = std::make_unique<ClientProcess>();
        std::vector<std::string> args = {"--port",  std::to_string(server_.port()),
                                         "--gid",   std::to_string(gid),
                                         "--room",  "1001",
                                         "--nick",  nick,
                                         "--level", "100"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(c->start(args));
        clients_.push_back(std::move(c));
        return *clients_.back();
    }

    testsupport::TempDir tmp_{"viewlib-video"};
    const fs::path dir_ = tmp_.path();
    RoomdProcess server_;
    std::vector<std::unique_ptr<ClientProcess>> clients_;
};

// The holder's pictures reach both others, at its mic's position 0, and look
// like what was sent; over UDP and over the control channel.
TEST_P(VideoRoomTest, HolderIsSeenByTheOthers) {
    const bool onTcp = GetParam() == 1;
    ASSERT_TRUE(server_.start(
        {"trust-claimed-level = true", std::string("video-on-tcp = ") + (onTcp ? "1" : "0")}));
    ClientProcess& a = client("alice", 10001, {"--video", "1", "--codec", "2"});
    const auto la = a.waitLine({"LOGGED_IN"});
    ASSERT_TRUE(la);
    const int sidA = field(*la, "sid");
    const fs::path atB = dir_ / "b", atC = dir_ / "c";
    ClientProcess& b =
        client("bob", 10002, {"--video", "1", "--capture", "0", "--save-video", atB.string()});
    ClientProcess& c =
        client("carol", 10003, {"--video", "1", "--capture", "0", "--save-video", atC.string()});
    ASSERT_TRUE(b.waitLine({"LOGGED_IN"}));
    ASSERT_TRUE(c.waitLine({"LOGGED_IN"}));
    ASSERT_TRUE(a.waitLine({"MEMBER_JOIN", "nick=carol"}));
    a.send("queue");  // a free mic: alice holds mic 1
    ASSERT_TRUE(b.waitLine({"TOKEN_STATUS", "sid=" + std::to_string(sidA), "status=1"}));
    const std::string key = "sid" + std::to_string(sidA) + "-pos0";
    ASSERT_TRUE(
        eventually([&] { return savedBy(atB)[key] >= 10 && savedBy(atC)[key] >= 10; }, 15000))
        << "at b: " << savedBy(atB)[key] << ", at c: " << savedBy(atC)[key];
    for (const fs::path& d : {atB, atC}) {
        EXPECT_EQ(savedBy(d).size(), 1u);  // nothing from anyone else, nowhere else
        fs::path last;
        for (const auto& e : fs::directory_iterator(d)) {
            if (e.path().extension() == ".ppm" && e.path() > last) {
                last = e.path();
            }
        }
        const auto pic = readPpm(last);
        ASSERT_TRUE(pic);
        ASSERT_EQ(pic->width, parla::viewlib::kStillWidth);
        ASSERT_EQ(pic->height, parla::viewlib::kStillHeight);
        const double psnr = psnrAgainstStill(*pic);
        std::printf("%s: PSNR %.1f dB\n", d.filename().c_str(), psnr);
        EXPECT_GT(psnr, 30.0);
    }
    // Alice's own HAVEVIDEO: no camera here, so the still picture and 0.
    EXPECT_TRUE(b.waitLine({"VIDEO_INFO", "sid=" + std::to_string(sidA), "have=0"}));
}

INSTANTIATE_TEST_SUITE_P(Channels, VideoRoomTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "OnTcp" : "OnUdp"; });

}  // namespace

namespace {

// 5 % of the datagrams to the receiver are lost: the resend requests and the
// server's history repair nearly all of it. Over the control channel nothing
// may be lost (the last unit may still be on its way when the mic goes).
TEST(VideoLossTest, FivePercentLossIsRepaired) {
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
    }
    VideoRunOptions o;
    o.loss = 0.05;
    o.seconds = 6;
    const VideoRunResult r = runVideoThroughRoom(o);
    ASSERT_TRUE(r.ok) << r.error;
    std::printf("5 %% loss: %llu of %llu units played, %llu requests, %llu lost\n",
                static_cast<unsigned long long>(r.played), static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(r.requests),
                static_cast<unsigned long long>(r.dropped));
    EXPECT_GT(r.sent, 100u);
    EXPECT_GT(r.dropped, 0u);
    EXPECT_GT(r.requests, 0u);
    // A unit spans several datagrams, so 5 % lost unrepaired costs well over 5 % of the units.
    // A repair whose answer misses its 200 ms on a starved machine costs a unit group, so the
    // 99 % goal is the loss benchmark's (viewlib_video_loss); here the repair must win it back.
    EXPECT_GE(r.share(), 0.95);
}

TEST(VideoLossTest, OverTheControlChannelNothingIsLost) {
    if (RoomdProcess::programPath().empty() || ClientProcess::programPath().empty()) {
        PARLA_MISSING_PART("parla-roomd or parla-client is not part of this build");
    }
    VideoRunOptions o;
    o.onTcp = true;
    o.seconds = 4;
    const VideoRunResult r = runVideoThroughRoom(o);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_GT(r.sent, 50u);
    EXPECT_GE(r.played + 1, r.sent);
    EXPECT_EQ(r.requests, 0u);
}

}  // namespace

}  // namespace parla::viewlib::test
