#include "media/audio/WaveDevice.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "media/core/MediaWorkerThread.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace osmo {

bool WaveDevice::open(const WAVEFORMATEX& format, platform::MessageTarget* target, int bufferBytes,
                      int buffers, int ceilingMs, int targetMs) {
    close();
    const int frameBytes = format.nBlockAlign > 0 ? format.nBlockAlign : 1;
    const int bufferFrames = std::max(1, bufferBytes / frameBytes);
    const int periodFrames =
        std::clamp(static_cast<int>(format.nSamplesPerSec * kPeriodMs / 1000), 1, bufferFrames);
    const int periods =
        std::max(2, (bufferFrames * std::max(buffers, 1) + periodFrames - 1) / periodFrames);
    if (target == nullptr || !pcm_.open(capture_, format, periodFrames, periods)) {
        return false;
    }
    ceilingMs_ = capture_ ? 0 : std::max(ceilingMs, 0);
    targetMs_ = std::clamp(targetMs, 0, ceilingMs_);
    rate_ = static_cast<int>(format.nSamplesPerSec);
    channels_ = format.nChannels;
    underruns_.store(0);
    dropped_.store(0);
    cut_.store(0);
    delayFrames_.store(0);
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
    for (auto& [header, end] : written_) {
        finish(header);
    }
    written_.clear();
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
    if (!capture_) {
        runPlayout();
        return;
    }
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

namespace osmo {

void WaveDevice::writeSilence(int frames) {
    std::vector<std::uint8_t> quiet(static_cast<std::size_t>(pcm_.periodFrames()) * frameBytes_, 0);
    while (frames > 0) {
        const int n = pcm_.write(quiet.data(), std::min(frames, pcm_.periodFrames()), 20);
        if (n <= 0) {
            return;
        }
        frames -= n;
    }
}

// Playout: each header is written to the device in periods and handed back
// once the device has played it (its end is behind what the device still
// holds). No backlog is kept: when a header starts while the device holds
// more than the ceiling, or while the least it held over the last second
// (the standing queue) is above the target, the excess is cut from the front
// of that header with a short crossfade from its first frames; an excess of
// a whole header hands it back unplayed and the next one fades in.
void WaveDevice::runPlayout() {
    constexpr int kFadeFrames = 64;
    constexpr std::int64_t kWindowMs = 1000;
    const int ceilingFrames =
        static_cast<int>(static_cast<std::int64_t>(ceilingMs_) * rate_ / 1000);
    const int targetFrames = static_cast<int>(static_cast<std::int64_t>(targetMs_) * rate_ / 1000);
    const int slackFrames =
        static_cast<int>(static_cast<std::int64_t>(kTargetSlackMs) * rate_ / 1000);
    int lowWater = INT_MAX;  // the least the device held in this window
    std::int64_t windowStart = platform::steadyClock().nowMs();
    int skip = 0;  // frames cut from the front of current
    std::uint64_t seen = 0;
    WaveHdr* current = nullptr;
    std::uint32_t played = 0;  // bytes of current handed to the device
    std::int64_t handed = 0;   // frames handed to the device since the last drop
    bool preroll = true;       // silence goes first
    bool sounded = false;      // the device has held sound since the preroll
    bool fade = false;         // the next header starts with a fade-in
    int xruns = pcm_.xruns();
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(pcm_.periodFrames()) * frameBytes_);
    for (;;) {
        WaveHdr* header = nullptr;
        std::uint32_t wanted = 0;
        {
            std::unique_lock lock(mutex_);
            // Headers written and not yet played are looked at every half period.
            cv_.wait_for(lock, std::chrono::milliseconds(kPeriodMs / 2),
                         [&] { return stop_ || (started_ && !pending_.empty()); });
            if (stop_) {
                return;
            }
            if (seen != generation_) {
                seen = generation_;
                pcm_.drop();
                current = nullptr;
                handed = 0;
                preroll = true;
                sounded = false;
            }
        }
        const int delay = pcm_.delayFrames();
        delayFrames_.store(delay);
        const bool dry = pcm_.xruns() != xruns || (sounded && delay <= 0);
        if (dry) {
            xruns = pcm_.xruns();
            underruns_.fetch_add(1);
            preroll = true;
            sounded = false;
            handed = 0;
            lowWater = INT_MAX;
            windowStart = platform::steadyClock().nowMs();
        } else if (delay > 0) {
            sounded = true;
            lowWater = std::min(lowWater, delay);
        }
        {
            std::unique_lock lock(mutex_);
            if (seen != generation_) {
                continue;
            }
            // Played: everything that ended before what the device still holds.
            const std::int64_t playedTo = dry ? INT64_MAX : handed - delay;
            while (!written_.empty() && written_.front().second <= playedTo) {
                finish(written_.front().first);
                written_.pop_front();
            }
            if (pending_.empty()) {
                continue;
            }
            header = pending_.front();
            if (header != current) {
                int excess = 0;
                if (ceilingMs_ > 0 && sounded) {
                    const std::int64_t now = platform::steadyClock().nowMs();
                    if (delay > ceilingFrames) {
                        excess = delay - targetFrames;
                    } else if (now - windowStart >= kWindowMs) {
                        if (lowWater != INT_MAX && lowWater > targetFrames + slackFrames) {
                            excess = lowWater - targetFrames;
                        }
                        lowWater = INT_MAX;
                        windowStart = now;
                    }
                }
                const int frames = static_cast<int>(header->bytesRecorded / frameBytes_);
                if (excess > 0 && excess + kFadeFrames > frames) {
                    pending_.pop_front();
                    finish(header);
                    dropped_.fetch_add(1);
                    fade = true;
                    continue;
                }
                if (excess > 0) {
                    cut_.fetch_add(1);
                    lowWater = INT_MAX;
                }
                current = header;
                skip = excess;
                played = static_cast<std::uint32_t>(excess * frameBytes_);
            }
            wanted = header->bytesRecorded;
        }
        if (preroll) {
            const int frames = static_cast<int>(rate_ * kPrerollMs / 1000);
            writeSilence(frames);
            handed += frames;
            preroll = false;
            fade = true;
        }
        const int frames = static_cast<int>((wanted - played) / frameBytes_);
        const int step = std::min(frames, pcm_.periodFrames());
        int moved = 0;
        const bool first = played == static_cast<std::uint32_t>(skip * frameBytes_);
        if (step > 0) {
            const std::uint8_t* from = header->data + played;
            if (skip > 0 && first && frameBytes_ == 2 * channels_) {
                // The cut: from the header's own first frames (which follow
                // what was played before) over to the frames after the cut.
                std::memcpy(piece.data(), from, static_cast<std::size_t>(step) * frameBytes_);
                auto* s = reinterpret_cast<std::int16_t*>(piece.data());
                const auto* head = reinterpret_cast<const std::int16_t*>(header->data);
                const int n = std::min(step, kFadeFrames);
                for (int i = 0; i < n; ++i) {
                    for (int c = 0; c < channels_; ++c) {
                        const int k = i * channels_ + c;
                        s[k] = static_cast<std::int16_t>((head[k] * (n - i) + s[k] * i) / n);
                    }
                }
                from = piece.data();
            } else if (fade && first && frameBytes_ == 2 * channels_) {
                std::memcpy(piece.data(), from, static_cast<std::size_t>(step) * frameBytes_);
                auto* s = reinterpret_cast<std::int16_t*>(piece.data());
                const int n = std::min(step, kFadeFrames);
                for (int i = 0; i < n; ++i) {
                    for (int c = 0; c < channels_; ++c) {
                        s[i * channels_ + c] =
                            static_cast<std::int16_t>(s[i * channels_ + c] * i / n);
                    }
                }
                from = piece.data();
            }
            moved = pcm_.write(from, step, 20);
            if (moved < 0) {
                moved = 0;
                platform::sleepMs(10);
            }
            if (moved > 0 && first) {
                fade = false;
            }
        }
        handed += moved;
        std::unique_lock lock(mutex_);
        if (seen != generation_ || pending_.empty() || pending_.front() != header) {
            continue;  // handed back by a reset meanwhile
        }
        played += static_cast<std::uint32_t>(moved * frameBytes_);
        if (step == 0 || wanted - played < static_cast<std::uint32_t>(frameBytes_)) {
            pending_.pop_front();
            written_.emplace_back(header, handed);
            current = nullptr;
            skip = 0;
        }
    }
}

}  // namespace osmo
