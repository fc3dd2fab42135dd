// One wave-out stream that mixes up to 16 producer channels. Four blocks
// stay queued on the device; each finished block is refilled from the rings.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmRing.h"
#include "media/audio/SingleWaveOut.h"
#include "media/audio/WaveDevice.h"
#include "media/core/MediaWorkerThread.h"

namespace parla::media {

class WaveOut final : public MediaWorkerThread, public WaveOutVolume {
  public:
    static constexpr int kMaxChannels = 16;
    static constexpr int kBlocks = 4;

    WaveOut() = default;
    ~WaveOut() override;

    int initialize(const WAVEFORMATEX* format, int formatLength, int deviceId, int channelCount,
                   int blockBytes, int n);
    int getChannel(int ringBytes);
    void freeChannel(int channel);
    int playData(int channel, const void* data, int length);
    int close();
    bool isOpen() const { return open_.load(std::memory_order_acquire); }

    // The most bytes a ring of the given size holds.
    static int ringLimit(int ringBytes) { return (ringBytes - 1) / 2 * 2; }
    // Adds n samples of in to out, each sum kept within -32767..32767.
    static void mixSaturating(std::int16_t* out, const std::int16_t* in, int n);

  protected:
    int OnStarted() override;
    int RequestStop() override { return postQuit(); }
    int ThreadStep() override;
    void ThreadEnd() override;

  private:
    struct Channel {
        std::mutex lock;
        bool inUse = false;  // guarded by lock
        PcmRing ring;        // guarded by lock
    };

    void refill(WaveHdr* header);

    WAVEFORMATEX format_{};
    int deviceId_ = 0;
    int blockBytes_ = 0;
    int channelCount_ = 0;
    std::array<std::vector<std::int16_t>, kBlocks> blocks_;
    std::array<WaveHdr, kBlocks> headers_{};
    std::vector<std::uint8_t> scratch_;
    std::array<Channel, kMaxChannels> channels_;
    WaveDevice device_{false};
    std::atomic<bool> open_{false};
};

}  // namespace parla::media
