#include "media/audio/WaveDevice.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/audio/PlayoutTrim.h"
#include "media/core/MediaWorkerThread.h"
#include "platform/Clock.h"

namespace parla::media {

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
    }
    worker_.start(
        capture_ ? "osmo-wavein" : "osmo-waveout", [this] { run(); },
        platform::ThreadPriority::kTimeCritical);
    return true;
}

void WaveDevice::queue(WaveHdr* header) {
    std::lock_guard lock(mutex_);
    header->flags = (header->flags & ~WaveHdr::kDone) | WaveHdr::kInQueue;
    if (capture_) {
        header->bytesRecorded = 0;
    }
    pending_.push_back(header);
    worker_.notify();
}

void WaveDevice::start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    worker_.notify();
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
    worker_.notify();
}

void WaveDevice::close() {
    if (!worker_.running()) {
        worker_.join();
        return;
    }
    reset();
    worker_.stop();
    pcm_.close();
    target_ = nullptr;
}

void WaveDevice::run() {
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
            if (!worker_.wait(lock, [&] { return started_ && !pending_.empty(); })) {
                return;  // stopped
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
                worker_.sleepFor(10);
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
            worker_.waitFor(lock, 10, [] { return false; });
        }
    }
}

}  // namespace parla::media

namespace parla::media {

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
// more than the ceiling, the excess is cut from the front of that header with
// a short crossfade from its first frames; a standing queue above the target
// (PlayoutTrim) is cut the same way from the next header that starts quietly.
// An excess of a whole header hands it back unplayed; the rest comes off the
// next one, which crossfades from the first frames of the one handed back.
void WaveDevice::runPlayout() {
    constexpr int kFadeFrames = PlayoutTrim::kFadeFrames;
    const int ceilingFrames =
        static_cast<int>(static_cast<std::int64_t>(ceilingMs_) * rate_ / 1000);
    const int targetFrames = static_cast<int>(static_cast<std::int64_t>(targetMs_) * rate_ / 1000);
    const int slackFrames =
        static_cast<int>(static_cast<std::int64_t>(kTargetSlackMs) * rate_ / 1000);
    PlayoutTrim trim;
    trim.setUp(ceilingMs_ > 0 ? targetFrames : -1, slackFrames, platform::steadyClock().nowMs());
    int skip = 0;  // frames cut from the front of current
    std::uint64_t seen = 0;
    WaveHdr* current = nullptr;
    std::uint32_t played = 0;  // bytes of current handed to the device
    std::int64_t handed = 0;   // frames handed to the device since the last drop
    bool preroll = true;       // silence goes first
    bool sounded = false;      // the device has held sound since the preroll
    bool fade = false;         // the next header starts with a fade-in
    // The first frames of a header handed back unplayed: they follow what
    // was played, so the next header's start crossfades from them.
    std::vector<std::int16_t> lead(static_cast<std::size_t>(kFadeFrames) * channels_);
    int leadFrames = 0;
    const bool pcm16 = frameBytes_ == 2 * channels_;
    int xruns = pcm_.xruns();
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(pcm_.periodFrames()) * frameBytes_);
    for (;;) {
        WaveHdr* header = nullptr;
        std::uint32_t wanted = 0;
        {
            std::unique_lock lock(mutex_);
            // Headers written and not yet played are looked at every half period.
            worker_.waitFor(lock, kPeriodMs / 2, [&] { return started_ && !pending_.empty(); });
            if (worker_.stopRequested()) {
                return;
            }
            if (seen != generation_) {
                seen = generation_;
                pcm_.drop();
                current = nullptr;
                handed = 0;
                preroll = true;
                sounded = false;
                leadFrames = 0;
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
            trim.restart(platform::steadyClock().nowMs());
        } else if (delay > 0) {
            sounded = true;
            trim.observe(delay);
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
                const int frames = static_cast<int>(header->bytesRecorded / frameBytes_);
                if (ceilingMs_ > 0 && sounded) {
                    const std::int64_t now = platform::steadyClock().nowMs();
                    if (delay > ceilingFrames) {
                        excess = delay - targetFrames;
                        trim.restart(now);
                    } else {
                        excess = trim.cutAtStart(
                            delay,
                            pcm16 ? reinterpret_cast<const std::int16_t*>(header->data) : nullptr,
                            frames, channels_, now);
                    }
                }
                if (excess > 0 && frames > kFadeFrames && excess < frames &&
                    excess + kFadeFrames > frames) {
                    // The fade needs frames after the cut: the rest comes
                    // off the next header.
                    trim.owe(excess - (frames - kFadeFrames));
                    excess = frames - kFadeFrames;
                }
                if (excess > 0 && excess + kFadeFrames > frames) {
                    pending_.pop_front();
                    finish(header);
                    dropped_.fetch_add(1);
                    if (!pcm16) {
                        fade = true;
                    } else if (!fade && leadFrames == 0) {
                        leadFrames = std::min(frames, kFadeFrames);
                        std::memcpy(lead.data(), header->data,
                                    static_cast<std::size_t>(leadFrames) * frameBytes_);
                    }
                    trim.owe(excess - frames);
                    continue;
                }
                if (excess > 0) {
                    cut_.fetch_add(1);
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
            leadFrames = 0;
        }
        const int frames = static_cast<int>((wanted - played) / frameBytes_);
        const int step = std::min(frames, pcm_.periodFrames());
        int moved = 0;
        const bool first = played == static_cast<std::uint32_t>(skip * frameBytes_);
        if (step > 0) {
            const std::uint8_t* from = header->data + played;
            // A cut: from frames that follow what was played before (the
            // header's own first ones, or those of a header handed back) over
            // to the frames after the cut.
            const std::int16_t* crossFrom = nullptr;
            int crossFrames = kFadeFrames;
            if (first && !fade && pcm16) {
                if (leadFrames > 0) {
                    crossFrom = lead.data();
                    crossFrames = leadFrames;
                } else if (skip > 0) {
                    crossFrom = reinterpret_cast<const std::int16_t*>(header->data);
                }
            }
            if (crossFrom != nullptr) {
                std::memcpy(piece.data(), from, static_cast<std::size_t>(step) * frameBytes_);
                PlayoutTrim::crossfade(reinterpret_cast<std::int16_t*>(piece.data()), crossFrom,
                                       std::min(step, crossFrames), channels_);
                from = piece.data();
            } else if (fade && first && pcm16) {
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
                worker_.sleepFor(10);
            }
            if (moved > 0 && first) {
                fade = false;
                leadFrames = 0;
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

}  // namespace parla::media
