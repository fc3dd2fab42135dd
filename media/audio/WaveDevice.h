// Wave-in and wave-out devices in the shape the worker threads expect: the
// caller queues buffer headers, a device thread moves each through ALSA and
// posts MM_WIM_DATA / MM_WOM_DONE with the header to the caller's queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"
#include "platform/MessageTarget.h"
#include "platform/Worker.h"

namespace parla::media {

struct WaveHdr {
    std::uint8_t* data = nullptr;
    std::uint32_t bufferLength = 0;
    std::uint32_t bytesRecorded = 0;  // capture: bytes filled; playout: bytes to play
    std::uint32_t flags = 0;
    static constexpr std::uint32_t kDone = 1;
    static constexpr std::uint32_t kPrepared = 2;
    static constexpr std::uint32_t kInQueue = 16;
};

class WaveDevice {
  public:
    explicit WaveDevice(bool capture) : capture_(capture) {}
    ~WaveDevice() { close(); }
    WaveDevice(const WaveDevice&) = delete;
    WaveDevice& operator=(const WaveDevice&) = delete;

    // Device periods of about kPeriodMs, pieces of the caller's buffers.
    static constexpr int kPeriodMs = 10;
    // Playout: silence before the first buffer and after an underrun.
    static constexpr int kPrerollMs = 20;
    // Playout: a standing queue this much above the target is cut.
    static constexpr int kTargetSlackMs = 8;

    // Opens the PCM with a device buffer of about buffers x bufferBytes in
    // 10 ms periods and starts the device thread. Capture stays paused until
    // start(). Playout with ceilingMs > 0: what the device holds beyond
    // targetMs when a buffer starts is cut from that buffer's front, when the
    // device holds more than the ceiling, or (once the buffer starts quietly)
    // when it has held more than the target all through a second.
    bool open(const WAVEFORMATEX& format, platform::MessageTarget* target, int bufferBytes,
              int buffers, int ceilingMs = 0, int targetMs = 0);
    // Queues a header: capture fills it, playout plays bytesRecorded bytes of it.
    void queue(WaveHdr* header);
    void start();
    // Hands every queued header back (posted as done) and drops buffered sound.
    // A playout header is done once it has been played, not when the device
    // took it.
    void reset();
    void close();
    bool isOpen() const { return worker_.running(); }
    // Playout: device underruns and buffers dropped above the ceiling since open.
    int underruns() const { return underruns_.load(); }
    int dropped() const { return dropped_.load(); }
    // Playout: buffers shortened at their front since open.
    int cut() const { return cut_.load(); }
    // Playout: sound frames the device held at its last look.
    int delayFrames() const { return delayFrames_.load(); }

  private:
    void run();
    void runPlayout();
    void finish(WaveHdr* header);
    // Writes frames of silence; false when the device failed or time ran out.
    void writeSilence(int frames);

    const bool capture_;
    Pcm pcm_;  // used by the device thread only while it runs
    platform::MessageTarget* target_ = nullptr;
    int frameBytes_ = 0;

    std::mutex mutex_;
    std::deque<WaveHdr*> pending_;  // guarded by mutex_
    // Playout headers handed to the device, with the frame count at their end.
    std::deque<std::pair<WaveHdr*, std::int64_t>> written_;  // guarded by mutex_
    int ceilingMs_ = 0;
    int rate_ = 0;
    int channels_ = 0;
    std::atomic<int> underruns_{0};
    std::atomic<int> dropped_{0};
    std::atomic<int> cut_{0};
    int targetMs_ = 0;
    std::atomic<int> delayFrames_{0};
    bool started_ = false;          // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_; moved on by reset()
    // The device thread; its waits on mutex_ are woken by notify().
    platform::Worker worker_;
};

}  // namespace parla::media
