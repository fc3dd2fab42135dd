// Wave-in and wave-out devices in the shape the worker threads expect: the
// caller queues buffer headers, a device thread moves each through ALSA and
// posts MM_WIM_DATA / MM_WOM_DONE with the header to the caller's queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "media/Osmo.h"
#include "media/audio/AlsaPcm.h"
#include "platform/MessageTarget.h"

namespace osmo {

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

    // Opens the PCM with periods of periodBytes and starts the device thread.
    // Capture stays paused until start().
    bool open(const WAVEFORMATEX& format, platform::MessageTarget* target, int periodBytes,
              int periods);
    // Queues a header: capture fills it, playout plays bytesRecorded bytes of it.
    void queue(WaveHdr* header);
    void start();
    // Hands every queued header back (posted as done) and drops buffered sound.
    void reset();
    void close();
    bool isOpen() const { return thread_.joinable(); }

  private:
    void run();
    void finish(WaveHdr* header);

    const bool capture_;
    AlsaPcm pcm_;  // used by the device thread only while it runs
    platform::MessageTarget* target_ = nullptr;
    int frameBytes_ = 0;
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WaveHdr*> pending_;  // guarded by mutex_
    bool started_ = false;          // guarded by mutex_
    bool stop_ = false;             // guarded by mutex_
    std::uint64_t generation_ = 0;  // guarded by mutex_; moved on by reset()
};

}  // namespace osmo
