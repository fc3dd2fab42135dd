// Up to 16 streaming sound buffers fed every 20 ms from per-channel rings.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmRing.h"
#include "media/audio/PlayoutTrim.h"
#include "media/audio/SoundBuffer.h"
#include "media/core/OsmoObject.h"
#include "platform/Clock.h"
#include "platform/PeriodicTimer.h"

namespace parla::media {

class DSOut final : public OsmoObject {
  public:
    static constexpr int kMaxChannels = 16;
    static constexpr int kTimerMs = 20;
    // Silence written before the sound that follows a channel's underrun.
    static constexpr int kPrerollMs = 10;
    // With a ceiling: a standing queue this much above the target is cut.
    static constexpr int kTargetSlackMs = 8;
    enum State : int { kFree = 0, kSettingUp = 1, kPlaying = 2, kClosing = 3 };

    DSOut() = default;
    ~DSOut() override;

    int initial(const WAVEFORMATEX* primaryFormat, int maxChannels);
    int getChannel(int bufferBytes, int ringBytes, const WAVEFORMATEX* format);
    int closeChannel(int channel);
    int playBackData(int channel, const void* data, int length);
    int free();

    static int ringLimit(int ringBytes) { return ringBytes - 2; }
    // A channel's sound not yet played, in ms (buffer, device and staging),
    // and the cuts of its standing queue: at the last timer round.
    int heldMs(int channel) const;
    int cuts(int channel) const;
    // One timer round; public so that tests can drive the feeding directly.
    void timerTick();

  private:
    struct Channel {
        std::atomic<int> state{kFree};
        // The fields below belong to whoever moved the state on: the caller in
        // kSettingUp, the timer in kPlaying and kClosing.
        std::unique_ptr<SoundBuffer> buffer;
        int bufferBytes = 0;
        std::int64_t lastWrite = 0;  // unwrapped, as SoundBuffer::Cursors::handed
        int prerollBytes = 0;
        int minAheadBytes = 0;
        int ceilingBytes = 0;  // 0: no ceiling
        int underruns = 0;
        // With a ceiling: a standing queue above the target comes off the
        // staging buffer's front.
        PlayoutTrim trim;
        std::atomic<int> heldMs{0};
        std::atomic<int> cuts{0};
        WAVEFORMATEX format{};
        std::vector<std::uint8_t> staging;
        int stagingFill = 0;
        std::mutex lock;
        PcmRing ring;  // guarded by lock
    };

    void feed(Channel& c);
    void trimStaging(Channel& c, int writtenBytes, std::int64_t now);
    void release(Channel& c);

    std::atomic<bool> initialized_{false};
    int maxChannels_ = 0;
    std::array<Channel, kMaxChannels> channels_;

    // The 20 ms grid; a channel it frees is told to closeChannel() waiting.
    platform::PeriodicTimer timer_{platform::steadyClock()};
    std::mutex freedMutex_;
    std::condition_variable freedCv_;

    std::FILE* log_ = nullptr;  // timer thread while it runs
    std::int64_t lastLogMs_ = -1;
};

}  // namespace parla::media
