#include "media/audio/SoundBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "media/core/Settings.h"

namespace parla::media {

bool SoundBuffer::create(const WAVEFORMATEX& format, int size) {
    release();
    if (format.wFormatTag != 1 || format.nBlockAlign == 0 || format.nSamplesPerSec == 0 ||
        size < format.nBlockAlign) {
        return false;
    }
    format_ = format;
    format_.cbSize = 0;
    // About 10 ms, whole sample frames, at most the buffer.
    chunk_ = std::max<int>(1, static_cast<int>(format.nSamplesPerSec / 100)) * format.nBlockAlign;
    chunk_ = std::min(chunk_, size / format.nBlockAlign * format.nBlockAlign);
    std::lock_guard lock(mutex_);
    data_.assign(size, silenceByte());
    handed_ = 0;
    delayBytes_ = 0;
    return true;
}

void SoundBuffer::release() {
    stop();
    std::lock_guard lock(mutex_);
    data_ = {};
    handed_ = 0;
    delayBytes_ = 0;
}

bool SoundBuffer::play() {
    if (worker_.running()) {
        return true;
    }
    // The device buffer rides out a busy machine; what is queued in it is kept
    // short by run().
    if (!pcm_.open(false, format_, chunk_ / format_.nBlockAlign, 8)) {
        return false;
    }
    underruns_.store(0);
    dropped_.store(0);
    ceilingMs_ = Settings::playoutCeilingMs();
    worker_.start(
        "osmo-dsbuffer", [this] { run(); }, platform::ThreadPriority::kTimeCritical);
    return true;
}

void SoundBuffer::stop() {
    worker_.stop();
    pcm_.close();
}

void SoundBuffer::setPosition(int position) {
    std::lock_guard lock(mutex_);
    if (!data_.empty()) {
        handed_ = std::clamp(position, 0, size() - 1) / format_.nBlockAlign * format_.nBlockAlign;
        delayBytes_ = 0;
    }
}

void SoundBuffer::positions(int* play, int* write) {
    const Cursors c = cursors();
    *play = c.play;
    *write = c.write;
}

SoundBuffer::Cursors SoundBuffer::cursors() {
    std::lock_guard lock(mutex_);
    Cursors c;
    if (data_.empty()) {
        return c;
    }
    const std::int64_t n = size();
    c.handed = handed_;
    c.queued = delayBytes_;
    c.write = static_cast<int>(handed_ % n);
    c.play = static_cast<int>(((handed_ - delayBytes_) % n + n) % n);
    return c;
}

void SoundBuffer::writeAt(int offset, const std::uint8_t* data, int length) {
    std::lock_guard lock(mutex_);
    const int n = size();
    if (n == 0 || length <= 0) {
        return;
    }
    offset %= n;
    length = std::min(length, n);
    const int first = std::min(length, n - offset);
    std::memcpy(data_.data() + offset, data, first);
    std::memcpy(data_.data(), data + first, length - first);
}

void SoundBuffer::silence(int offset, int length) {
    std::lock_guard lock(mutex_);
    const int n = size();
    if (n == 0 || length <= 0) {
        return;
    }
    offset %= n;
    length = std::min(length, n);
    const int first = std::min(length, n - offset);
    std::memset(data_.data() + offset, silenceByte(), first);
    std::memset(data_.data(), silenceByte(), length - first);
}

bool SoundBuffer::writeAll(const std::uint8_t* bytes, int length) {
    int sent = 0;
    while (sent < length && !worker_.stopRequested()) {
        const int frames = pcm_.write(bytes + sent, (length - sent) / format_.nBlockAlign, 20);
        if (frames < 0) {
            worker_.sleepFor(10);
            continue;
        }
        sent += frames * format_.nBlockAlign;
    }
    return sent >= length;
}

void SoundBuffer::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::uint8_t> chunk(chunk_);
    const std::vector<std::uint8_t> quiet(chunk_ * kPrerollChunks, silenceByte());
    const int frameBytes = format_.nBlockAlign;
    const double bytesPerMs = format_.nSamplesPerSec * frameBytes / 1000.0;
    const int ceiling = static_cast<int>(ceilingMs_ * bytesPerMs) / frameBytes * frameBytes;
    const int slack = chunk_ * kQueuedChunks;
    // Chunks are handed over at the pace of the clock, up to slack ahead of it:
    // never faster, however much the device would take.
    Clock::time_point base = Clock::now();
    std::int64_t sinceBase = 0;  // bytes of the loop handed over since base
    auto rebase = [&] {
        base = Clock::now();
        sinceBase = 0;
    };
    writeAll(quiet.data(), static_cast<int>(quiet.size()));
    int xruns = pcm_.xruns();
    bool sounded = false;
    while (!worker_.stopRequested()) {
        const int delay = pcm_.delayFrames() * frameBytes;
        // Before its first sound a stream may report nothing queued.
        const bool dry = delay <= 0 && sounded;
        sounded = sounded || delay > 0;
        if (pcm_.xruns() != xruns || dry) {
            // The device ran dry: a short silence first, so that the next
            // chunks do not run dry again at once; the time lost stays lost.
            xruns = pcm_.xruns();
            underruns_.fetch_add(1);
            writeAll(quiet.data(), static_cast<int>(quiet.size()));
            rebase();
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            delayBytes_ = std::min(delay, size());
        }
        const double due =
            std::chrono::duration<double, std::milli>(Clock::now() - base).count() * bytesPerMs;
        if (sinceBase > due + slack) {
            worker_.sleepFor(kPollMs);
            continue;
        }
        if (sinceBase + slack < due) {
            rebase();  // a stall: no catching up
        }
        std::int64_t start = 0;
        {
            std::lock_guard lock(mutex_);
            start = handed_;
            const int at = static_cast<int>(start % size());
            const int first = std::min(chunk_, size() - at);
            std::memcpy(chunk.data(), data_.data() + at, first);
            std::memcpy(chunk.data() + first, data_.data(), chunk_ - first);
        }
        // Above the ceiling the oldest sound not yet played goes: this chunk.
        const bool drop = ceiling > 0 && delay > ceiling;
        if (drop) {
            dropped_.fetch_add(1);
        } else {
            writeAll(chunk.data(), chunk_);
        }
        sinceBase += chunk_;
        std::lock_guard lock(mutex_);
        if (handed_ == start) {  // not moved by setPosition meanwhile
            handed_ += chunk_;
            if (!drop) {
                delayBytes_ = std::min(delayBytes_ + chunk_, size());
            }
        }
    }
}

}  // namespace parla::media
