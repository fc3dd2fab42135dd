/*
 * Holds the state of one video window: who has the mic, the countdown caption, the sound level and
 * what to paint. Frames arrive through drawFrame() on a library thread, while the GUI thread sets
 * the holder and polls the countdown. lock_ covers what both sides touch without atomics: the
 * destroyed flag, the frame state and the picture rectangle.
 */
#include "room/window/VideoWindowModel.h"

#include <algorithm>
#include <cstdio>

#include "protocol/Codes.h"
#include "room/window/MicRules.h"

namespace parla::room {

std::string micCaption(int seconds, const std::string& name) {
    char text[64];
    std::snprintf(text, sizeof text, "麦长:%d ", seconds);
    return text + name;
}

bool clickOpensMicMenu(int x, int y, int bottom, std::int32_t ownLevel, bool liveRoom) {
    // Clicks in the 16-pixel bottom left corner are left out. With bottom 240 that is x from 1 to
    // 16 and y from 224.
    const bool inCorner = x > 0 && x <= 16 && y >= bottom - 16;
    return !inCorner && micMenuAllowed(ownLevel, liveRoom);
}

VideoWindowModel::VideoWindowModel(int index, const platform::Clock& clock)
    : index_(index), clock_(clock), nextTickMs_(clock.nowMs() + kTickMs) {}

void VideoWindowModel::drawFrame(const void* pixels, std::size_t bytes,
                                 const BitmapInfoHeader* format, std::int32_t sender) {
    std::lock_guard guard(lock_);
    if (destroyed_ || mode_.load() == 0 || holder_.load() == 0) {
        return;
    }
    if (sender > 0 && sender != holder_.load()) {
        // The frame's sender takes over as holder if it differs, but only in a window already
        // held; a sender of 0 or below changes nothing.
        holder_ = sender;
    }
    if (pixels != nullptr && format != nullptr) {
        // Recorded even while the picture is hidden, so unhiding it paints a frame state instead
        // of black.
        frameSeen_ = true;
        lastFormat_ = *format;
        if (!pictureHidden_.load()) {
            draw_.draw(format, pixels, bytes, picture_);
        }
    }
}

void VideoWindowModel::setHolderName(const std::string& name) {
    if (name != holderName_) {
        holderName_ = name;
    }
    // Restarts the countdown even for an unchanged name, from the duration set by setMicConfig()
    // beforehand. The caption shows the full time at once and the first tick one less: 300, then
    // 299.
    timeLeft_ = duration_ > 0 ? duration_ - 1 : 0;
    caption_ = name.empty() ? std::string() : micCaption(duration_, name);
}

void VideoWindowModel::setHolder(std::int32_t sid) {
    if (sid <= 0) {
        {
            std::lock_guard guard(lock_);
            frameSeen_ = false;
            lastFormat_ = {};
        }
        holder_ = 0;
        holderName_.clear();
        caption_.clear();
        timeLeft_ = 0;
        level_ = 0;
        return;
    }
    holder_ = sid;
}

void VideoWindowModel::setMicConfig(int mode, int duration) {
    mode_ = mode;
    duration_ = duration;
}

void VideoWindowModel::setLevel(int level) {
    level_ = std::clamp(level, 0, 100);
}

void VideoWindowModel::setMuted(bool muted) {
    muted_ = muted;
    if (muted) {
        level_ = 0;
    }
}

void VideoWindowModel::poll() {
    const std::int64_t now = clock_.nowMs();
    // Runs one tick per elapsed period, so a late poll catches up. Advancing from the due time,
    // not from now, avoids drift.
    while (now >= nextTickMs_) {
        nextTickMs_ += kTickMs;
        tick();
    }
}

void VideoWindowModel::tick() {
    if (holder_.load() == 0) {
        return;
    }
    caption_ = micCaption(timeLeft_, holderName_);
    // The caption is made before the decrement, and at 0 the count stays there.
    if (timeLeft_ > 0) {
        --timeLeft_;
    }
}

bool VideoWindowModel::frameSeen() const {
    std::lock_guard guard(lock_);
    return frameSeen_;
}

void VideoWindowModel::destroy() {
    {
        std::lock_guard guard(lock_);
        destroyed_ = true;
    }
    // Runs after the flag is set under lock_, so a frame in progress has finished and later ones
    // return early.
    draw_.release();
}

VideoWindowModel::Paint VideoWindowModel::paintKind() const {
    if (holder_.load() == 0 || pictureHidden_.load()) {
        return Paint::kPlaceholder;
    }
    return frameSeen() ? Paint::kFrame : Paint::kBlack;
}

int VideoWindowModel::placeholderIndex() const {
    const int m = mode_.load();
    return m == parla::protocol::kMicFree ? 0 : m == parla::protocol::kMicLocked ? 2 : 1;
}

int VideoWindowModel::placeholderResource() const {
    // The first window uses 200 to 202 and the others 210 to 212, in the order free, other modes,
    // locked.
    return (index_ == 0 ? 200 : 210) + placeholderIndex();
}

Rect VideoWindowModel::pictureRect(int width, int height) {
    return Rect{1, 1, width - 1, height - kStripHeight};
}

void VideoWindowModel::setClientSize(int width, int height) {
    // drawFrame() reads the rectangle on the library's thread, so its four values must change
    // together.
    std::lock_guard guard(lock_);
    picture_ = pictureRect(width, height);
}

}  // namespace parla::room
