// One wave-out stream fed with whole buffers (at most four queued).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"
#include "media/audio/WaveDevice.h"
#include "media/core/MediaWorkerThread.h"

namespace parla::media {

// The volume operations shared by both wave-out classes.
class WaveOutVolume {
  public:
    int setVolume(int volume);
    int getVolume();

  protected:
    void openMixer();
    void closeMixer();

  private:
    std::mutex mixerLock_;
    Mixer mixer_;  // guarded by mixerLock_; open while the stream is
};

class SingleWaveOut final : public MediaWorkerThread, public WaveOutVolume {
  public:
    static constexpr int kMaxBuffers = 4;
    static constexpr std::uint32_t kMsgPlay = 2258;

    SingleWaveOut() = default;
    ~SingleWaveOut() override;

    int initialize(const WAVEFORMATEX* format, int formatLength, int deviceIndex, int bufferBytes,
                   int bufferCount);
    int playData(const void* data, int length);
    int close();

    int bufferCount() const { return bufferCount_; }
    int bufferBytes() const { return bufferBytes_; }
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    // Bytes queued in the buffer now in use at index (tests).
    int queuedBytes(int index);
    // What the device held at its last look, in milliseconds; buffers dropped
    // above the play-out ceiling and device underruns since it opened.
    int deviceDelayMs() const;
    int droppedBuffers() const { return device_.dropped(); }
    int shortenedBuffers() const { return device_.cut(); }
    int underruns() const { return device_.underruns(); }

  protected:
    int OnStarted() override;
    int RequestStop() override { return postQuit(); }
    int ThreadStep() override;
    void ThreadEnd() override;

  private:
    std::vector<std::uint8_t> format_;
    int bufferBytes_ = 0;
    int bufferCount_ = 0;
    std::array<std::vector<std::uint8_t>, kMaxBuffers> buffers_;
    std::array<WaveHdr, kMaxBuffers> headers_{};
    std::mutex bufferLock_;
    std::array<bool, kMaxBuffers> inUse_{};  // guarded by bufferLock_
    WaveDevice device_{false};
    std::atomic<bool> open_{false};
};

}  // namespace parla::media
