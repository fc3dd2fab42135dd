/*
 * Plays several streams at once, each through a looping sound buffer of its own. Sound goes from
 * playBackData into the channel's ring, and the timer started by initial moves it on through the
 * staging buffer into the sound buffer. The atomic state of a channel decides who may work on it:
 * getChannel claims a free slot and sets it playing, closeChannel marks it closing, and the
 * running timer releases it. When a channel keeps holding more than its target, trimStaging cuts
 * the oldest staged frames.
 */
#include "media/audio/DSOut.h"

#include <algorithm>
#include <cstring>

#include "media/audio/SoundBackend.h"
#include "media/core/Settings.h"
#include "platform/Clock.h"

namespace parla::media {

DSOut::~DSOut() {
    free();
}

int DSOut::initial(const WAVEFORMATEX* primaryFormat, int maxChannels) {
    free();
    if (primaryFormat != nullptr && primaryFormat->wFormatTag != 1) {
        return 0;
    }
    if (maxChannels <= 0 || !playbackAvailable()) {
        return 0;
    }
    maxChannels_ = std::min(maxChannels, kMaxChannels);
    lastLogMs_ = -1;
    const std::string logPath = Settings::dsOutLogPath();
    if (!logPath.empty()) {
        log_ = std::fopen(logPath.c_str(), "w");
    }
    // Set only after maxChannels_ is in place: the release pairs with the acquire in getChannel
    // and playBackData, so a caller that sees true also sees the channel count.
    initialized_.store(true, std::memory_order_release);
    timer_.start({"osmo-dstimer", kTimerMs, platform::ThreadPriority::kTimeCritical},
                 [this](std::int64_t) { timerTick(); });
    return 1;
}

void DSOut::timerTick() {
    for (int i = 0; i < maxChannels_; ++i) {
        Channel& c = channels_[i];
        const int state = c.state.load(std::memory_order_acquire);
        if (state == kPlaying) {
            feed(c);
        } else if (state == kClosing) {
            release(c);
            {
                // The state changes under the mutex so that closeChannel cannot test it, miss this
                // notification and then wait for one that never comes.
                std::lock_guard lock(freedMutex_);
                c.state.store(kFree, std::memory_order_release);
            }
            freedCv_.notify_all();
        }
    }
}

void DSOut::feed(Channel& c) {
    {
        std::lock_guard lock(c.lock);
        // Only as much is taken from the ring as staging has room for; the rest stays there for a
        // later round.
        const int room = static_cast<int>(c.staging.size()) - c.stagingFill;
        c.stagingFill += c.ring.read(c.staging.data() + c.stagingFill, room);
    }
    const SoundBuffer::Cursors cursor = c.buffer->cursors();
    const int play = cursor.play, write = cursor.write;
    const std::int64_t handed = cursor.handed;
    const int size = c.bufferBytes;
    // Never write where the device may be playing. The last write position is
    // kept unwrapped, so that a device that has played past it (the channel
    // ran dry, or the sound server took a burst) is told from one a whole
    // buffer ahead: it then starts again at the write cursor after a short
    // silence.
    const std::int64_t now = platform::steadyClock().nowMs();
    // Example: lastWrite 5000 and handed 6000 mean that the channel ran dry. With a preroll of 640
    // bytes, silence is written at the write cursor and lastWrite becomes 6640.
    if (c.lastWrite < handed) {
        const int preroll = std::min(c.prerollBytes, size - cursor.queued);
        c.buffer->silence(write, preroll);
        c.lastWrite = handed + preroll;
        ++c.underruns;
        c.trim.restart(now);
    }
    // lastWrite counts on without wrapping, and the remainder is the place in the buffer: 70000 in
    // a buffer of 32000 bytes is offset 6000.
    const int last = static_cast<int>(c.lastWrite % size);
    // The distance from the last write position forward to the play cursor.
    const int ahead = static_cast<int>(c.lastWrite - handed);
    trimStaging(c, ahead + cursor.queued, now);
    const int writeLength = std::max(0, size - ahead - cursor.queued);
    if (writeLength == 0) {
        return;
    }
    // With a ceiling, the device and the buffer hold at most that much beyond
    // the play cursor, and the buffer at least two timer rounds beyond the
    // write cursor; the rest waits in the staging buffer and the ring.
    const int allowed =
        c.ceilingBytes > 0
            ? std::clamp(std::max(c.ceilingBytes - cursor.queued, c.minAheadBytes) - ahead, 0,
                         writeLength)
            : writeLength;
    // The free stretch may run over the end of the buffer. With size 1000, last 800 and
    // writeLength 500, part1 is 200 bytes at the end and part2 is 300 at the start.
    const int part1 = std::min(writeLength, size - last);
    const int part2 = writeLength - part1;
    // With a ceiling of 8000, 2000 queued, 4000 ahead and a smaller minAheadBytes, allowed is 8000
    // - 2000 - 4000 = 2000, however much is staged.
    const int copy1 = std::min({c.stagingFill, part1, allowed});
    c.buffer->writeAt(last, c.staging.data(), copy1);
    std::memmove(c.staging.data(), c.staging.data() + copy1, c.stagingFill - copy1);
    c.stagingFill -= copy1;
    int copy2 = 0;
    if (copy1 < part1) {
        // The free stretch still holds sound from the last time round, which would be heard again
        // if the data runs out, so all that is not filled becomes silence.
        c.buffer->silence(last + copy1, part1 - copy1 + part2);
    } else {
        copy2 = std::min({c.stagingFill, part2, allowed - copy1});
        c.buffer->writeAt(0, c.staging.data(), copy2);
        std::memmove(c.staging.data(), c.staging.data() + copy2, c.stagingFill - copy2);
        c.stagingFill -= copy2;
        c.buffer->silence(copy2, part2 - copy2);
    }
    if (log_ != nullptr) {
        const std::int64_t now = platform::steadyClock().nowMs();
        const int since = lastLogMs_ < 0 ? 0 : static_cast<int>(now - lastLogMs_);
        lastLogMs_ = now;
        std::fprintf(log_,
                     "Timer:%d; WriteLen:%d; cpyLen:%d; cpyLen2:%d; WritePos: %d; "
                     "SafeWritePos:%d; ReadPos:%d;\n",
                     since, writeLength, copy1, copy2, last, write, play);
    }
    // Only real sound moves the position on. The silence behind it is not counted, so the next
    // round writes over it.
    c.lastWrite += copy1 + copy2;
}

// What the channel holds beyond the target all through a second comes off
// the front of the staging buffer: the oldest sound not yet written, with
// the crossfade from its own first frames over the cut.
void DSOut::trimStaging(Channel& c, int writtenBytes, std::int64_t now) {
    const int frame = std::max<int>(1, c.format.nBlockAlign);
    const int channels = c.format.nChannels;
    const int held = (writtenBytes + c.stagingFill) / frame;
    // For example, 3200 frames held at 16000 Hz are 200 ms.
    c.heldMs.store(static_cast<int>(static_cast<std::int64_t>(held) * 1000 /
                                    std::max<std::uint32_t>(1, c.format.nSamplesPerSec)));
    if (c.ceilingBytes <= 0) {
        return;
    }
    c.trim.observe(held);
    const bool pcm16 = c.format.wBitsPerSample == 16 && channels > 0 && frame == 2 * channels;
    const int staged = c.stagingFill / frame;
    auto* samples = reinterpret_cast<std::int16_t*>(c.staging.data());
    const int wanted = c.trim.cutAtStart(held, pcm16 ? samples : nullptr, staged, channels, now);
    if (wanted <= 0) {
        return;
    }
    // What the staging buffer cannot give now (the fade needs frames after
    // the cut) comes off what follows.
    const int cut = std::clamp(staged - PlayoutTrim::kFadeFrames, 0, wanted);
    // With 300 frames wanted and only 100 to spare before the fade, 100 are cut now and 200 are
    // owed.
    if (cut < wanted) {
        c.trim.owe(wanted - cut);
    }
    if (cut == 0) {
        return;
    }
    if (pcm16) {
        PlayoutTrim::crossfade(samples + static_cast<std::ptrdiff_t>(cut) * channels, samples,
                               PlayoutTrim::kFadeFrames, channels);
    }
    const int bytes = cut * frame;
    std::memmove(c.staging.data(), c.staging.data() + bytes, c.stagingFill - bytes);
    c.stagingFill -= bytes;
    c.cuts.fetch_add(1);
}

int DSOut::heldMs(int channel) const {
    return channel >= 0 && channel < kMaxChannels ? channels_[channel].heldMs.load() : 0;
}

int DSOut::cuts(int channel) const {
    return channel >= 0 && channel < kMaxChannels ? channels_[channel].cuts.load() : 0;
}

void DSOut::release(Channel& c) {
    if (c.buffer) {
        c.buffer->release();
        c.buffer.reset();
    }
    // playBackData writes to the ring under the same lock, so the ring cannot go away in the
    // middle of a write.
    std::lock_guard lock(c.lock);
    c.ring.release();
    c.staging = {};
    c.stagingFill = 0;
    c.bufferBytes = 0;
    c.lastWrite = 0;
    c.format = WAVEFORMATEX{};
}

// Gives the channel number, or -2 before initial, -1 for bad arguments, -3 when no slot is free
// and -4 when the sound buffer cannot be set up.
int DSOut::getChannel(int bufferBytes, int ringBytes, const WAVEFORMATEX* format) {
    if (!initialized_.load(std::memory_order_acquire)) {
        return -2;
    }
    if (format == nullptr || bufferBytes < 1 || ringBytes < 1) {
        return -1;
    }
    for (int i = 0; i < maxChannels_; ++i) {
        Channel& c = channels_[i];
        int expected = kFree;
        // The exchange claims the slot in one step, so two callers cannot get the same one. While
        // it is kSettingUp the timer passes it over, and the fields can be filled in.
        if (!c.state.compare_exchange_strong(expected, kSettingUp)) {
            continue;
        }
        c.format = *format;
        c.format.cbSize = 0;
        {
            std::lock_guard lock(c.lock);
            c.ring.allocate(ringBytes);
        }
        c.staging.assign(ringBytes, 0);
        c.stagingFill = 0;
        c.bufferBytes = bufferBytes;
        c.lastWrite = 0;
        c.underruns = 0;
        {
            const int frame = std::max<int>(1, c.format.nBlockAlign);
            // Rounds down to whole frames before going to bytes: 20 ms at 11025 Hz is 220 frames,
            // or 440 bytes with 2-byte frames.
            const auto bytesOf = [&](int ms) {
                return static_cast<int>(static_cast<std::int64_t>(c.format.nSamplesPerSec) * ms /
                                        1000) *
                       frame;
            };
            c.prerollBytes = bytesOf(kPrerollMs);
            c.minAheadBytes = bytesOf(2 * kTimerMs);
            // A ceiling of 0 ms turns off both the limit in feed and the cutting in trimStaging.
            c.ceilingBytes = bytesOf(Settings::playoutCeilingMs());
            // Two timer rounds ahead are needed at least.
            const int targetMs = std::max(Settings::playoutTargetMs(), 2 * kTimerMs);
            c.trim.setUp(static_cast<int>(static_cast<std::int64_t>(c.format.nSamplesPerSec) *
                                          targetMs / 1000),
                         static_cast<int>(static_cast<std::int64_t>(c.format.nSamplesPerSec) *
                                          kTargetSlackMs / 1000),
                         platform::steadyClock().nowMs());
            c.heldMs.store(0);
            c.cuts.store(0);
        }
        c.buffer = std::make_unique<SoundBuffer>();
        int settingUp = kSettingUp;
        // The comma expression drops the result of setPosition and lets the chain go on. The state
        // is exchanged last, and not simply stored, so that a kClosing set meanwhile by
        // closeChannel is not overwritten.
        if (!c.buffer->create(c.format, bufferBytes) || (c.buffer->setPosition(0), false) ||
            !c.buffer->play() || !c.state.compare_exchange_strong(settingUp, kPlaying)) {
            release(c);
            c.state.store(kFree, std::memory_order_release);
            return -4;
        }
        return i;
    }
    return -3;
}

int DSOut::closeChannel(int channel) {
    if (channel < 0 || channel >= kMaxChannels) {
        return 1;
    }
    Channel& c = channels_[channel];
    int state = c.state.load(std::memory_order_acquire);
    if (state == kPlaying) {
        c.buffer->stop();
    }
    // A failed exchange loads the current state anew, so the loop ends once the channel is marked,
    // or at once when it is already free or closing.
    while ((state == kSettingUp || state == kPlaying) &&
           !c.state.compare_exchange_weak(state, kClosing)) {
    }
    // With no timer running nothing else would release the channel, so waiting for it would not
    // end.
    if (!timer_.running()) {
        if (c.state.load() == kClosing) {
            release(c);
            c.state.store(kFree);
        }
        return 1;
    }
    // The timer frees it at its next round (or free() does).
    std::unique_lock lock(freedMutex_);
    freedCv_.wait(lock, [&] { return c.state.load(std::memory_order_acquire) == kFree; });
    return 1;
}

int DSOut::playBackData(int channel, const void* data, int length) {
    if (!initialized_.load(std::memory_order_acquire) || channel < 0 || channel >= maxChannels_) {
        return -1;
    }
    Channel& c = channels_[channel];
    if (c.state.load(std::memory_order_acquire) != kPlaying) {
        return -1;
    }
    if (data == nullptr || length <= 0) {
        return 0;
    }
    std::lock_guard lock(c.lock);
    return c.ring.write(static_cast<const std::uint8_t*>(data), length, ringLimit(c.ring.size()));
}

int DSOut::free() {
    // New calls are refused first, and the timer stops before any channel is released, because
    // feed works on the same buffers. A channel still marked kClosing is finished below, which
    // also wakes a closeChannel that waits for it.
    initialized_.store(false, std::memory_order_release);
    timer_.stop();
    for (auto& c : channels_) {
        if (c.state.load() != kFree) {
            c.state.store(kClosing);
            release(c);
            {
                std::lock_guard lock(freedMutex_);
                c.state.store(kFree);
            }
            freedCv_.notify_all();
        }
    }
    if (log_ != nullptr) {
        std::fclose(log_);
        log_ = nullptr;
    }
    maxChannels_ = 0;
    return 1;
}

}  // namespace parla::media
