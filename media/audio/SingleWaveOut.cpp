/*
 * Plays sound through a wave-out device from a small fixed set of buffers. initialize() allocates
 * the buffers and starts the worker, whose start hook opens the device and the mixer. playData()
 * copies the caller's bytes into a free buffer and posts its header to the worker's queue;
 * ThreadStep() hands that header to the device. The device posts the header back once it is
 * finished with it, which frees the buffer for reuse.
 */
#include "media/audio/SingleWaveOut.h"

#include <algorithm>
#include <cstring>

#include "media/core/Settings.h"

namespace parla::media {

int WaveOutVolume::setVolume(int volume) {
    std::lock_guard lock(mixerLock_);
    return mixer_.isOpen() && mixer_.setPercent(volume) ? 1 : 0;
}

int WaveOutVolume::getVolume() {
    std::lock_guard lock(mixerLock_);
    return mixer_.isOpen() ? mixer_.getPercent() : 0;
}

void WaveOutVolume::openMixer() {
    std::lock_guard lock(mixerLock_);
    mixer_.open(false);
}

void WaveOutVolume::closeMixer() {
    std::lock_guard lock(mixerLock_);
    mixer_.close();
}

SingleWaveOut::~SingleWaveOut() {
    // Closed here because the worker uses members that are gone by the time the base class
    // destructor runs.
    close();
}

int SingleWaveOut::initialize(const WAVEFORMATEX* format, int formatLength, int deviceIndex,
                              int bufferBytes, int bufferCount) {
    // Comes before the checks, so even a call with bad arguments ends the stream that was playing.
    close();
    // The whole record is needed to open the device.
    if (isOpen() || format == nullptr || formatLength < static_cast<int>(sizeof(WAVEFORMATEX)) ||
        bufferBytes <= 0 || bufferCount <= 0 || deviceIndex != 0) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(format);
    format_.assign(bytes, bytes + formatLength);
    bufferBytes_ = bufferBytes;
    bufferCount_ = std::min(bufferCount, kMaxBuffers);
    for (int i = 0; i < bufferCount_; ++i) {
        buffers_[i].assign(bufferBytes_, 0);
        headers_[i] = WaveHdr{};
        // The header points into the vector's storage, so the vector must not be resized while the
        // device may hold the header.
        headers_[i].data = buffers_[i].data();
        headers_[i].bufferLength = static_cast<std::uint32_t>(bufferBytes_);
    }
    if (Start(kPriorityTimeCritical, kTimeoutMs) <= 0) {
        close();
        return 0;
    }
    return 1;
}

int SingleWaveOut::OnStarted() {
    WAVEFORMATEX f;
    std::memcpy(&f, format_.data(), sizeof f);
    if (!device_.open(f, &messages(), bufferBytes_, 2, Settings::playoutCeilingMs(),
                      Settings::playoutTargetMs())) {
        return -1;
    }
    openMixer();
    // Set last, so that playData() accepts sound only once the device is open.
    open_.store(true, std::memory_order_release);
    return 1;
}

int SingleWaveOut::playData(const void* data, int length) {
    if (!isOpen()) {
        return -1;
    }
    if (length == 0) {
        return 1;
    }
    if (data == nullptr || length < 0) {
        return 0;
    }
    std::lock_guard lock(bufferLock_);
    for (int i = 0; i < bufferCount_; ++i) {
        if (inUse_[i]) {
            continue;
        }
        // Bytes beyond one buffer are not queued: 500 bytes into 320-byte buffers play 320, and
        // the result is still 1.
        const int n = std::min(length, bufferBytes_);
        std::memcpy(headers_[i].data, data, n);
        headers_[i].bytesRecorded = static_cast<std::uint32_t>(n);
        inUse_[i] = true;
        if (!messages().post(kMsgPlay, 0, reinterpret_cast<std::intptr_t>(&headers_[i]))) {
            // No done message will come for an unposted header, so the buffer is freed here.
            inUse_[i] = false;
            return 0;
        }
        return 1;
    }
    return 0;
}

int SingleWaveOut::queuedBytes(int index) {
    std::lock_guard lock(bufferLock_);
    if (index < 0 || index >= bufferCount_ || !inUse_[index]) {
        return 0;
    }
    return static_cast<int>(headers_[index].bytesRecorded);
}

int SingleWaveOut::deviceDelayMs() const {
    if (format_.size() < sizeof(WAVEFORMATEX)) {
        return 0;
    }
    WAVEFORMATEX f;
    std::memcpy(&f, format_.data(), sizeof f);
    // The 64-bit product avoids overflow; 960 frames at 48000 a second give 20 ms.
    return f.nSamplesPerSec > 0
               ? static_cast<int>(static_cast<std::int64_t>(device_.delayFrames()) * 1000 /
                                  f.nSamplesPerSec)
               : 0;
}

int SingleWaveOut::ThreadStep() {
    platform::Message m;
    if (!messages().get(m) || m.msg == kWmQuit) {
        return 0;
    }
    auto* header = reinterpret_cast<WaveHdr*>(m.lParam);
    if (m.msg == kMsgPlay) {
        header->flags |= WaveHdr::kPrepared;
        device_.queue(header);
    } else if (m.msg == kMmWomDone) {
        header->flags &= ~WaveHdr::kPrepared;
        const auto index = header - headers_.data();
        if (index >= 0 && index < kMaxBuffers) {
            std::lock_guard lock(bufferLock_);
            inUse_[index] = false;
        }
    }
    return 1;
}

void SingleWaveOut::ThreadEnd() {
    open_.store(false, std::memory_order_release);
    device_.close();
    closeMixer();
}

int SingleWaveOut::close() {
    Stop(kTimeoutMs);
    // Must precede freeing the buffers, since the device's thread reads sound through the queued
    // headers.
    device_.close();
    open_.store(false, std::memory_order_release);
    std::lock_guard lock(bufferLock_);
    for (auto& b : buffers_) {
        b = {};
    }
    headers_ = {};
    inUse_ = {};
    bufferBytes_ = 0;
    bufferCount_ = 0;
    return 1;
}

}  // namespace parla::media
