/*
 * Passes camera frames on at no more than the wanted average rate. configure() sets the picture
 * size, buffer, callback and start time, and must come before setPreview(), which uses that size,
 * and before the first onFrame(). A frame is tested against the rate, composed into output_, given
 * to the callback and drawn. previewMutex_ covers the preview and the count snapshot, not what
 * configure() sets, so configure() must not overlap with onFrame().
 */
#include "media/video/FrameDelivery.h"

#include "media/draw/DrawObject.h"

namespace parla::media {

thread_local bool FrameDelivery::inCallback = false;

FrameDelivery::FrameDelivery(const platform::Clock& clock) : clock_(clock) {}

// Defined here because DrawObject is an incomplete type in the header.
FrameDelivery::~FrameDelivery() = default;

bool FrameDelivery::configure(const NativeFormat& in, const VIDEOINFOHEADER& wanted,
                              v4lconvert_data* converter, OsmoVideoFrameCallback callback,
                              void* user) {
    wantedWidth_ = wanted.bmiHeader.biWidth;
    wantedHeight_ = wanted.bmiHeader.biHeight;
    bits_ = wanted.bmiHeader.biBitCount;
    // From 100 ns units to milliseconds: 333333 becomes 33. Zero turns the rate limit off.
    intervalMs_ = wanted.AvgTimePerFrame / 10000;
    if (!composer_.configure(in, wantedWidth_, wantedHeight_, bits_, converter)) {
        return false;
    }
    // Black margins: the composer never writes outside the frame's placement.
    output_.assign(static_cast<std::size_t>(composer_.outputStride()) * wantedHeight_, 0);
    callback_ = callback;
    user_ = user;
    startTick_ = clock_.nowMs();
    count_ = 0;
    return true;
}

void FrameDelivery::setPreview(platform::Surface* surface, const OsmoPreviewPosition* position) {
    std::lock_guard lock(previewMutex_);
    if (surface == nullptr) {
        preview_.reset();
        return;
    }
    preview_ = std::make_unique<DrawObject>();
    if (preview_->initial(surface, wantedWidth_, wantedHeight_, bits_, 1) != 1) {
        preview_.reset();
        return;
    }
    if (position != nullptr) {
        previewRect_ = RECT{position->left, position->top, position->left + position->width,
                            position->top + position->height};
    } else {
        previewRect_ = RECT{0, 0, wantedWidth_, wantedHeight_};
    }
}

void FrameDelivery::onFrame(const std::uint8_t* data, std::size_t bytes) {
    // The rate test uses the average since configure(). With 33 ms wanted and 10 frames delivered,
    // a frame at 320 ms is dropped (32 < 33) and one at 330 ms passes.
    const std::int64_t elapsed = clock_.nowMs() - startTick_;
    // Faster than the wanted rate on average: dropped before anything is copied.
    if (intervalMs_ > 0 && elapsed > 0 && count_ > 0 &&
        static_cast<double>(intervalMs_) > static_cast<double>(elapsed) / count_) {
        return;
    }
    if (!composer_.compose(data, bytes, output_.data())) {
        return;
    }
    // Runs without the lock, so the callback may itself call setPreview() or deliveredFrames().
    if (callback_ != nullptr) {
        inCallback = true;
        callback_(static_cast<double>(elapsed), output_.data(),
                  static_cast<std::int32_t>(output_.size()), user_);
        inCallback = false;
    }
    {
        // Held while drawing, so setPreview() cannot destroy the object in the middle of it.
        std::lock_guard lock(previewMutex_);
        if (preview_ != nullptr) {
            BITMAPINFOHEADER h{};
            h.biSize = sizeof h;
            h.biWidth = wantedWidth_;
            h.biHeight = wantedHeight_;
            h.biPlanes = 1;
            h.biBitCount = static_cast<std::uint16_t>(bits_);
            h.biSizeImage = static_cast<std::uint32_t>(output_.size());
            preview_->draw(output_.data(), &h, &previewRect_);
        }
        countSnapshot_ = count_ + 1;
    }
    ++count_;
}

int FrameDelivery::deliveredFrames() const {
    std::lock_guard lock(previewMutex_);
    return countSnapshot_;
}

}  // namespace parla::media
