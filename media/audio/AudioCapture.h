// Capture from the default recording device: six buffers queued on the
// wave-in device, each filled buffer handed to the callback on the worker thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"
#include "media/audio/WaveDevice.h"
#include "media/core/MediaWorkerThread.h"

namespace parla::media {

class AudioCapture final : public MediaWorkerThread {
  public:
    static constexpr int kBuffers = 6;
    static constexpr int kWaveMapper = -1;

    AudioCapture() = default;
    ~AudioCapture() override;

    int refreshDeviceList(char16_t* name, std::int32_t* count);
    int selectDevice(int index);
    int startCapture(OsmoAudioCaptureCallback callback, const WAVEFORMATEX* format, int bufferBytes,
                     void* user);
    int stopCapture();
    int deviceConfig();
    int setVolume(int volume);
    int getVolume();

    int bufferBytes() const { return bufferBytes_; }
    int deviceId() const { return deviceId_; }

  protected:
    int OnStarted() override;
    int RequestStop() override { return postQuit(); }
    void ThreadBegin() override;
    int ThreadStep() override;
    void ThreadEnd() override;

  private:
    void freeBuffers();

    int deviceId_ = kWaveMapper;
    WAVEFORMATEX format_{};
    int bufferBytes_ = 0;
    std::array<std::vector<std::uint8_t>, kBuffers> buffers_;
    std::array<WaveHdr, kBuffers> headers_{};
    WaveDevice device_{true};
    std::mutex mixerLock_;
    Mixer mixer_;  // guarded by mixerLock_; open only while capturing
    OsmoAudioCaptureCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::int64_t beganMs_ = 0;  // worker thread only
};

}  // namespace parla::media
