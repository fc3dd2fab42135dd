// A source of camera frames: a V4L2 device or the test camera. It reports the
// frame sizes it offers, is set to one, and streams frames in its own pixel
// format to a sink on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct v4lconvert_data;

namespace parla::media {

// Frames larger than this in either direction are refused.
constexpr int kMaxCaptureDimension = 4096;

struct Capability {
    std::uint32_t pixelFormat = 0;  // V4L2 four-character code
    int width = 0;
    int height = 0;
};

struct NativeFormat {
    std::uint32_t pixelFormat = 0;
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
    std::uint32_t sizeImage = 0;
};

class FrameSink {
  public:
    virtual ~FrameSink() = default;
    // One frame of the configured format; called on the source's thread.
    virtual void onFrame(const std::uint8_t* data, std::size_t bytes) = 0;
};

class CaptureSource {
  public:
    virtual ~CaptureSource() = default;

    // The discrete sizes of every pixel format the source offers, in its order.
    virtual std::vector<Capability> capabilities() = 0;
    // Sets the format (null: keep the current one) and asks for the frame
    // interval (100-ns units; 0 = leave it). False on a device error.
    virtual bool configure(const Capability* capability, std::int64_t avgTimePerFrame) = 0;
    // The format frames arrive in, valid after configure.
    virtual NativeFormat format() const = 0;
    // Starts streaming to the sink; stop ends it and waits for the thread.
    virtual bool start(FrameSink* sink) = 0;
    virtual void stop() = 0;
    // A converter that may ask the device about itself (libv4lconvert); null on failure.
    virtual v4lconvert_data* createConverter() = 0;
    // The device node for the camera-settings program; empty: the source has no settings.
    virtual std::string settingsDevice() const = 0;
};

}  // namespace parla::media
