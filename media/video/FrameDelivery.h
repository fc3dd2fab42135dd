// What the capture does with each camera frame (on the source's thread):
// drops frames that would exceed the wanted rate before touching them,
// composes the wanted picture and hands it to the caller's callback, and
// shows it in the preview surface when there is one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/video/CaptureSource.h"
#include "media/video/FrameComposer.h"
#include "platform/Clock.h"

namespace parla::platform {
class Surface;
}

namespace parla::media {

class DrawObject;

// The picture handed to the callback never exceeds this many bytes.
constexpr int kCaptureOutputBytes = 1500000;

class FrameDelivery final : public FrameSink {
  public:
    explicit FrameDelivery(const platform::Clock& clock);
    ~FrameDelivery() override;

    // converter: for formats the composer does not convert itself (taken over).
    bool configure(const NativeFormat& in, const VIDEOINFOHEADER& wanted,
                   v4lconvert_data* converter, OsmoVideoFrameCallback callback, void* user);
    // surface null: no preview. position null: the picture's own size at (0, 0).
    void setPreview(platform::Surface* surface, const OsmoPreviewPosition* position);

    void onFrame(const std::uint8_t* data, std::size_t bytes) override;

    int deliveredFrames() const;

    // Set on a source's thread while it runs the caller's frame callback.
    static thread_local bool inCallback;

  private:
    const platform::Clock& clock_;
    std::int64_t startTick_ = 0;
    std::int64_t intervalMs_ = 0;
    int count_ = 0;  // delivered frames; written on the source's thread only
    int wantedWidth_ = 0;
    int wantedHeight_ = 0;
    int bits_ = 24;
    FrameComposer composer_;
    std::vector<std::uint8_t> output_;
    OsmoVideoFrameCallback callback_ = nullptr;
    void* user_ = nullptr;

    mutable std::mutex previewMutex_;
    std::unique_ptr<DrawObject> preview_;  // guarded by previewMutex_
    RECT previewRect_{};                   // guarded by previewMutex_
    int countSnapshot_ = 0;                // guarded by previewMutex_
};

}  // namespace parla::media
