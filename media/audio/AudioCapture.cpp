/*
 * Records from the default device and passes filled buffers, each with its time in seconds, to a
 * callback. startCapture checks the format, stores it with the callback and starts the worker;
 * OnStarted opens the device and queues the buffers, and ThreadStep hands each one out and queues
 * it again until a quit message ends the loop. The headers point into buffers_, so stopCapture
 * stops the worker before it frees that memory.
 */
#include "media/audio/AudioCapture.h"

#include <cstring>

#include "media/core/Settings.h"
#include "platform/Clock.h"
#include "platform/Process.h"

namespace parla::media {

AudioCapture::~AudioCapture() {
    stopCapture();
}

int AudioCapture::refreshDeviceList(char16_t* name, std::int32_t* count) {
    static const char16_t kName[] = u"Default wave in device";
    if (name != nullptr) {
        // Copies the terminating zero too: 23 char16_t units, so name needs room for 46 bytes.
        std::memcpy(name, kName, sizeof kName);
    }
    if (count != nullptr) {
        *count = 1;
    }
    deviceId_ = kWaveMapper;
    return 1;
}

int AudioCapture::selectDevice(int index) {
    stopCapture();
    // A running capture has already been stopped here, even when the index is refused.
    if (index != 0) {
        return 0;
    }
    deviceId_ = kWaveMapper;
    return 1;
}

int AudioCapture::startCapture(OsmoAudioCaptureCallback callback, const WAVEFORMATEX* format,
                               int bufferBytes, void* user) {
    stopCapture();
    if (format == nullptr || format->wFormatTag != 1 || bufferBytes <= 0) {
        return 0;
    }
    format_ = *format;
    format_.cbSize = 0;
    // 16-bit sizes go down to a multiple of 4, one stereo frame: 1023 becomes 1020.
    bufferBytes_ = format_.wBitsPerSample == 16 ? bufferBytes / 4 * 4 : bufferBytes;
    // A buffer must hold at least one whole sample frame.
    if (bufferBytes_ < format_.nChannels * format_.wBitsPerSample / 8 || bufferBytes_ <= 0) {
        return 0;
    }
    callback_ = callback;
    user_ = user;
    if (Start(kPriorityTimeCritical, kTimeoutMs) <= 0) {
        stopCapture();
        // -1 means that the worker did not start; refused arguments give 0.
        return -1;
    }
    return 1;
}

int AudioCapture::stopCapture() {
    Stop(kTimeoutMs);
    freeBuffers();
    return 1;
}

void AudioCapture::freeBuffers() {
    device_.close();
    for (auto& b : buffers_) {
        b = {};
    }
    headers_ = {};
}

int AudioCapture::OnStarted() {
    if (!device_.open(format_, &messages(), bufferBytes_, kBuffers)) {
        return -1;
    }
    {
        // The lock is needed because setVolume and getVolume may come from other threads while the
        // mixer opens.
        std::lock_guard lock(mixerLock_);
        mixer_.open(true);
    }
    for (int i = 0; i < kBuffers; ++i) {
        buffers_[i].assign(bufferBytes_, 0);
        headers_[i] = WaveHdr{};
        headers_[i].data = buffers_[i].data();
        headers_[i].bufferLength = static_cast<std::uint32_t>(bufferBytes_);
        headers_[i].flags = WaveHdr::kPrepared;
        device_.queue(&headers_[i]);
    }
    device_.start();
    return 1;
}

void AudioCapture::ThreadBegin() {
    beganMs_ = platform::steadyClock().nowMs();
}

int AudioCapture::ThreadStep() {
    platform::Message m;
    if (!messages().get(m)) {
        return 0;
    }
    if (m.msg == kWmQuit) {
        return 0;
    }
    if (m.msg == kMmWimData) {
        auto* header = reinterpret_cast<WaveHdr*>(m.lParam);
        // The header counts as unprepared while the callback has its data. The callback must copy
        // what it wants to keep, since the same buffer is queued for recording again right after
        // it returns.
        header->flags &= ~WaveHdr::kPrepared;
        if (callback_ != nullptr && header->bytesRecorded > 0) {
            const double seconds = (platform::steadyClock().nowMs() - beganMs_) * 0.001;
            callback_(seconds, header->data, static_cast<std::int32_t>(header->bytesRecorded),
                      user_);
        }
        header->bytesRecorded = 0;
        header->flags |= WaveHdr::kPrepared;
        device_.queue(header);
    }
    return 1;
}

void AudioCapture::ThreadEnd() {
    device_.reset();
    std::lock_guard lock(mixerLock_);
    mixer_.close();
}

int AudioCapture::deviceConfig() {
    platform::spawnCommandLine(Settings::volumeControlProgram());
    return 1;
}

int AudioCapture::setVolume(int volume) {
    std::lock_guard lock(mixerLock_);
    return mixer_.isOpen() && mixer_.setPercent(volume) ? 1 : 0;
}

int AudioCapture::getVolume() {
    std::lock_guard lock(mixerLock_);
    return mixer_.isOpen() ? mixer_.getPercent() : 0;
}

}  // namespace parla::media
