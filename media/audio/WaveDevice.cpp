#include "media/audio/WaveDevice.h"

#include <algorithm>

#include "media/core/MediaWorkerThread.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace osmo {

bool WaveDevice::open(const WAVEFORMATEX& format, platform::MessageTarget* target, int periodBytes,
                      int periods) {
    close();
    const int frameBytes = format.nBlockAlign > 0 ? format.nBlockAlign : 1;
    if (target == nullptr ||
        !pcm_.open(capture_, format, std::max(1, periodBytes / frameBytes), periods)) {
        return false;
    }
    target_ = target;
    frameBytes_ = pcm_.frameBytes();
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
        started_ = !capture_;
        stop_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void WaveDevice::queue(WaveHdr* header) {
    std::lock_guard lock(mutex_);
    header->flags = (header->flags & ~WaveHdr::kDone) | WaveHdr::kInQueue;
    if (capture_) {
        header->bytesRecorded = 0;
    }
    pending_.push_back(header);
    cv_.notify_all();
}

void WaveDevice::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    cv_.notify_all();
}

void WaveDevice::finish(WaveHdr* header) {
    header->flags = (header->flags & ~WaveHdr::kInQueue) | WaveHdr::kDone;
    target_->post(capture_ ? kMmWimData : kMmWomDone, 0, reinterpret_cast<std::intptr_t>(header));
}

void WaveDevice::reset() {
    std::lock_guard lock(mutex_);
    ++generation_;
    if (capture_) {
        started_ = false;
    }
    while (!pending_.empty()) {
        finish(pending_.front());
        pending_.pop_front();
    }
    cv_.notify_all();
}

void WaveDevice::close() {
    if (!thread_.joinable()) {
        return;
    }
    reset();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        cv_.notify_all();
    }
    thread_.join();
    pcm_.close();
    target_ = nullptr;
}

void WaveDevice::run() {
    platform::setCurrentThreadName(capture_ ? "osmo-wavein" : "osmo-waveout");
    platform::setCurrentThreadTimeCritical();
    std::uint64_t seen = 0;
    WaveHdr* current = nullptr;
    std::uint32_t played = 0;  // playout progress through current
    for (;;) {
        WaveHdr* header = nullptr;
        std::uint32_t done = 0;
        std::uint32_t wanted = 0;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stop_ || (started_ && !pending_.empty()); });
            if (stop_) {
                return;
            }
            if (seen != generation_) {
                seen = generation_;
                pcm_.drop();
                current = nullptr;
            }
            header = pending_.front();
            if (header != current) {
                current = header;
                played = 0;
            }
            done = capture_ ? header->bytesRecorded : played;
            wanted = capture_ ? header->bufferLength : header->bytesRecorded;
        }
        // Move one period at most, then look at the queue again so that a
        // reset or a close is seen within one period.
        const int frames = static_cast<int>((wanted - done) / frameBytes_);
        const int step = std::min(frames, pcm_.periodFrames());
        int moved = 0;
        if (step > 0) {
            moved = capture_ ? pcm_.read(header->data + done, step, 20)
                             : pcm_.write(header->data + done, step, 20);
            if (moved < 0) {
                moved = 0;
                platform::sleepMs(10);
            }
        }
        std::unique_lock lock(mutex_);
        if (seen != generation_ || pending_.empty() || pending_.front() != header) {
            continue;  // handed back by a reset meanwhile
        }
        done += static_cast<std::uint32_t>(moved * frameBytes_);
        if (capture_) {
            header->bytesRecorded = done;
        } else {
            played = done;
        }
        if (step == 0 || wanted - done < static_cast<std::uint32_t>(frameBytes_)) {
            pending_.pop_front();
            finish(header);
            current = nullptr;
        }
        if (step == 0) {
            // A header without a whole frame: no busy loop on such buffers.
            cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
}

}  // namespace osmo
