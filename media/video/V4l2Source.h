// A V4L2 capture device: its discrete frame sizes, the chosen format and
// frame interval, and memory-mapped streaming on a thread of its own.
#pragma once

#include <string>
#include <vector>

#include "media/video/CaptureSource.h"
#include "media/video/V4l2Io.h"
#include "platform/Worker.h"

namespace parla::media {

constexpr int kV4l2BufferCount = 4;

// The card name of a capture device node, or empty when the node is not a
// video capture device with streaming.
std::string v4l2CaptureCardName(V4l2Io& io, const std::string& path);

class V4l2Source final : public CaptureSource {
  public:
    V4l2Source(V4l2Io& io, std::string path);
    ~V4l2Source() override;

    // Opens the node; false when it cannot be opened or is no capture device.
    bool open();

    std::vector<Capability> capabilities() override;
    bool configure(const Capability* capability, std::int64_t avgTimePerFrame) override;
    NativeFormat format() const override { return format_; }
    bool start(FrameSink* sink) override;
    void stop() override;
    v4lconvert_data* createConverter() override;
    std::string settingsDevice() const override { return path_; }

  private:
    struct Buffer {
        void* address = nullptr;
        std::size_t length = 0;
    };
    void run(FrameSink* sink);
    void releaseBuffers();

    V4l2Io& io_;
    const std::string path_;
    int fd_ = -1;
    NativeFormat format_{};
    std::vector<Buffer> buffers_;
    bool streaming_ = false;
    platform::Worker thread_;
};

}  // namespace parla::media
