#include "media/audio/SoundBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace osmo {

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
    play_ = 0;
    return true;
}

void SoundBuffer::release() {
    stop();
    std::lock_guard lock(mutex_);
    data_ = {};
    play_ = 0;
}

bool SoundBuffer::play() {
    if (thread_.joinable()) {
        return true;
    }
    // Eight chunks of device buffer ride out a busy machine.
    if (!pcm_.open(false, format_, chunk_ / format_.nBlockAlign, 8)) {
        return false;
    }
    stop_.store(false);
    thread_ = std::thread([this] { run(); });
    return true;
}

void SoundBuffer::stop() {
    if (thread_.joinable()) {
        stop_.store(true);
        thread_.join();
    }
    pcm_.close();
}

void SoundBuffer::setPosition(int position) {
    std::lock_guard lock(mutex_);
    if (!data_.empty()) {
        play_ = std::clamp(position, 0, size() - 1) / format_.nBlockAlign * format_.nBlockAlign;
    }
}

void SoundBuffer::positions(int* play, int* write) {
    std::lock_guard lock(mutex_);
    *play = play_;
    *write = data_.empty() ? 0 : (play_ + chunk_) % size();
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

void SoundBuffer::run() {
    platform::setCurrentThreadName("osmo-dsbuffer");
    platform::setCurrentThreadTimeCritical();
    std::vector<std::uint8_t> chunk(chunk_);
    while (!stop_.load()) {
        int start = 0;
        {
            std::lock_guard lock(mutex_);
            start = play_;
            const int first = std::min(chunk_, size() - start);
            std::memcpy(chunk.data(), data_.data() + start, first);
            std::memcpy(chunk.data() + first, data_.data(), chunk_ - first);
        }
        int sent = 0;
        while (sent < chunk_ && !stop_.load()) {
            const int frames =
                pcm_.write(chunk.data() + sent, (chunk_ - sent) / format_.nBlockAlign, 20);
            if (frames < 0) {
                platform::sleepMs(10);
                continue;
            }
            sent += frames * format_.nBlockAlign;
        }
        std::lock_guard lock(mutex_);
        if (play_ == start) {  // not moved by setPosition meanwhile
            play_ = (play_ + sent) % size();
        }
    }
}

}  // namespace osmo
