// The test camera, for machines without one: a moving pattern of colour bars
// with a frame counter drawn in (media/OsmoTestPattern.h), or the frames of a
// YUV4MPEG2 file, looped. Named by the "VideoTestSource" setting:
// "pattern", "pattern:640x480,320x240@30" (sizes offered, frames per second)
// or the path of a .y4m file. Its frames come as YUYV (pattern) or 4:2:0
// planar (file) and take the same way as a camera's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "media/video/CaptureSource.h"
#include "media/video/Y4mReader.h"
#include "platform/PeriodicTimer.h"

namespace parla::media {

struct TestSourceSpec {
    bool pattern = true;
    std::vector<std::pair<int, int>> sizes;  // pattern: the sizes offered
    int framesPerSecond = 30;
    std::string path;  // file
};

// False for a value that names no test source (empty or malformed).
bool parseTestSourceSetting(const std::string& value, TestSourceSpec* spec);
// The device name the test source is listed under.
std::string testSourceName(const TestSourceSpec& spec);

// Draws pattern frame `counter` into a YUYV picture (stride width x 2).
void drawTestPattern(std::uint8_t* yuyv, int width, int height, std::uint32_t counter);

class TestSource final : public CaptureSource {
  public:
    // paced: a thread produces frames at the source's rate; otherwise only
    // produceFrame() does (tests drive it).
    TestSource(TestSourceSpec spec, bool paced);
    ~TestSource() override;

    bool open(std::string* error);

    std::vector<Capability> capabilities() override;
    bool configure(const Capability* capability, std::int64_t avgTimePerFrame) override;
    NativeFormat format() const override { return format_; }
    bool start(FrameSink* sink) override;
    void stop() override;
    v4lconvert_data* createConverter() override;
    std::string settingsDevice() const override { return {}; }

    // Makes the next frame and hands it to the sink (when started); the
    // counter drawn in starts at 0 with each start.
    void produceFrame();
    const TestSourceSpec& spec() const { return spec_; }

  private:
    const TestSourceSpec spec_;
    const bool paced_;
    Y4mReader file_;
    NativeFormat format_{};
    std::vector<std::uint8_t> frame_;
    std::uint32_t counter_ = 0;
    FrameSink* sink_ = nullptr;

    // The camera's frame grid paces real time: the steady clock.
    platform::PeriodicTimer timer_{platform::steadyClock()};
};

}  // namespace parla::media
