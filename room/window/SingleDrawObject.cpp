/*
 * Copies 24-bit video frames into one preallocated buffer and asks a surface to show them.
 * prepare() allocates the buffer, draw() fills it and calls the surface, and release() frees it.
 * The buffer, the last header and the flags share one timed mutex, so a painter reading through
 * frameView() does not see a half-copied frame. A caller that cannot get the mutex in time gives
 * up, which costs a frame instead of stalling its thread.
 */
#include "room/window/SingleDrawObject.h"

#include <cstdlib>
#include <cstring>

namespace parla::room {

CSingleDrawObject::~CSingleDrawObject() {
    release();
}

bool CSingleDrawObject::prepare(int maxWidth, int maxHeight, FrameSurface* surface) {
    // Must run before the guard below: release() takes the same mutex, which is not recursive, and
    // would wait out its time and do nothing.
    release();
    TimedGuard lock(mutex_, kLockWait);
    if (!lock.owned()) {
        return false;
    }
    if (maxWidth <= 0 || maxHeight <= 0 || maxWidth > 16384 || maxHeight > 16384) {
        return false;
    }
    buffer_.assign(
        static_cast<std::size_t>(strideOf(maxWidth)) * static_cast<std::size_t>(maxHeight), 0);
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    surface_ = surface;
    haveFrame_ = false;
    ready_ = true;
    return true;
}

void CSingleDrawObject::release() {
    TimedGuard lock(mutex_, kLockWait);
    if (!lock.owned()) {
        return;
    }
    ready_ = false;
    haveFrame_ = false;
    surface_ = nullptr;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(buffer_);
}

bool CSingleDrawObject::ready() const {
    return ready_.load();
}

int CSingleDrawObject::draw(const BitmapInfoHeader* header, const void* pixels, std::size_t bytes,
                            const Rect& target) {
    int w = 0, h = 0;
    if (header != nullptr) {
        w = header->biWidth;
        // The absolute value of INT32_MIN does not fit an int, so it is mapped to INT32_MAX, which
        // the size check then rejects.
        h = header->biHeight == INT32_MIN ? INT32_MAX : std::abs(header->biHeight);
        // Only 24-bit frames are drawn; deeper ones never.
        if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || header->biBitCount > kMaxBitCount ||
            header->biBitCount != 24) {
            return 0;
        }
        // The frame's own rows: the buffer of the caller holds height x its stride.
        if (pixels != nullptr &&
            bytes < static_cast<std::size_t>(strideOf(w)) * static_cast<std::size_t>(h)) {
            return 0;
        }
    } else if (pixels != nullptr) {
        return 0;  // pixels without a format
    }
    TimedGuard lock(mutex_, kLockWait);
    if (!lock.owned()) {
        return 0;
    }
    // Tested under the mutex, because release() may have freed the buffer while this call waited.
    if (!ready_) {
        return 0;
    }
    // Bounding width and height separately keeps the copy inside the buffer: a stride never
    // exceeds that of maxWidth_. A width of 1366 gives 4098 bytes, padded to 4100.
    if (header != nullptr && (w > maxWidth_ || h > maxHeight_)) {
        return 0;
    }
    if (header != nullptr) {
        last_ = *header;
        if (pixels != nullptr) {
            const std::size_t n = static_cast<std::size_t>(strideOf(last_.biWidth)) *
                                  static_cast<std::size_t>(std::abs(last_.biHeight));
            std::memcpy(buffer_.data(), pixels, n);
            haveFrame_ = true;
        }
    }
    if (!haveFrame_) {
        return 0;
    }
    Rect t = target;
    if (t.left < 0) {
        t.left = 0;
    }
    if (t.top < 0) {
        t.top = 0;
    }
    if (surface_ != nullptr) {
        surface_->present(t);
    }
    return 1;
}

// Call with the mutex held; the view points into buffer_ and is valid only until the mutex is
// released.
FrameView CSingleDrawObject::frameView() const {
    FrameView v;
    v.pixels = buffer_.data();
    v.width = last_.biWidth;
    v.height = std::abs(last_.biHeight);
    v.stride = strideOf(last_.biWidth);
    v.bottomUp = last_.biHeight > 0;
    return v;
}

}  // namespace parla::room
