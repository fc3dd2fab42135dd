// The drawing object of a video window: one frame buffer allocated up front
// at the largest size the screen allows; frames are copied into it under its
// mutex and presented through a FrameSurface. Every operation waits at most
// 50 ms for the mutex and gives up otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace parla::room {

// The 40-byte bitmap info header that describes a frame.
struct BitmapInfoHeader {
    std::uint32_t biSize;
    std::int32_t biWidth;
    std::int32_t biHeight;  // positive: bottom-up rows
    std::uint16_t biPlanes;
    std::uint16_t biBitCount;
    std::uint32_t biCompression;
    std::uint32_t biSizeImage;
    std::int32_t biXPelsPerMeter;
    std::int32_t biYPelsPerMeter;
    std::uint32_t biClrUsed;
    std::uint32_t biClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// The last frame as it lies in the buffer: 24-bit BGR rows of `stride` bytes,
// bottom-up when bottomUp.
struct FrameView {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool bottomUp = true;
};

// Where frames are shown (the window). present() is called with the mutex
// held and must not block; it typically schedules a repaint that reads the
// frame through CSingleDrawObject::paint().
class FrameSurface {
  public:
    virtual ~FrameSurface() = default;
    virtual void present(const Rect& target) = 0;
};

// A lock whose taking can give up after a while (a mutex with a time-out).
class TimedLock {
  public:
    bool tryLockFor(std::chrono::milliseconds wait) {
        std::unique_lock guard(mutex_);
        if (!cv_.wait_for(guard, wait, [this] { return !held_; })) {
            return false;
        }
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
        }
        cv_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;  // guarded by mutex_
};

// Holds a TimedLock for a scope once taken.
class TimedGuard {
  public:
    TimedGuard(TimedLock& lock, std::chrono::milliseconds wait)
        : lock_(lock), owned_(lock.tryLockFor(wait)) {}
    ~TimedGuard() {
        if (owned_) {
            lock_.unlock();
        }
    }
    TimedGuard(const TimedGuard&) = delete;
    TimedGuard& operator=(const TimedGuard&) = delete;
    bool owned() const { return owned_; }

  private:
    TimedLock& lock_;
    const bool owned_;
};

class CSingleDrawObject {
  public:
    static constexpr std::chrono::milliseconds kLockWait{50};
    static constexpr int kMaxBitCount = 24;

    CSingleDrawObject() = default;
    ~CSingleDrawObject();
    CSingleDrawObject(const CSingleDrawObject&) = delete;
    CSingleDrawObject& operator=(const CSingleDrawObject&) = delete;

    // Allocates the zeroed frame buffer for maxWidth x maxHeight at 24 bits.
    // False (and not ready) when the mutex is busy or the sizes are unusable.
    bool prepare(int maxWidth, int maxHeight, FrameSurface* surface);
    // Frees the buffer; the object is no longer ready.
    void release();
    bool ready() const;

    // Copies a frame (header and pixels; both null: re-present the last one)
    // and presents it into target. 0 when not ready, when the frame is larger
    // or deeper than the maximum, when bytes do not hold the frame, or when
    // the mutex stays taken for 50 ms; otherwise 1.
    int draw(const BitmapInfoHeader* header, const void* pixels, std::size_t bytes,
             const Rect& target);

    // Calls f(FrameView) with the mutex held (waiting at most 50 ms). False
    // when the mutex was busy or no frame was drawn yet.
    template <class F>
    bool paint(F&& f) {
        TimedGuard lock(mutex_, kLockWait);
        if (!lock.owned()) {
            return false;
        }
        if (!ready_ || !haveFrame_) {
            return false;
        }
        f(frameView());
        return true;
    }

    // The buffer's address, to check that frames never reallocate it.
    const std::uint8_t* bufferData() const { return buffer_.data(); }

    static int strideOf(int width) { return ((width * 24 / 8 + 3) / 4) * 4; }

  private:
    FrameView frameView() const;

    TimedLock mutex_;
    // Guarded by mutex_.
    std::vector<std::uint8_t> buffer_;
    int maxWidth_ = 0;
    int maxHeight_ = 0;
    std::atomic<bool> ready_{false};  // also read without the mutex by ready()
    bool haveFrame_ = false;
    BitmapInfoHeader last_{};
    FrameSurface* surface_ = nullptr;
};

}  // namespace parla::room
