// A looping streaming buffer with play and write cursors, as the DirectSound
// secondary buffers have: a thread plays it chunk by chunk through ALSA and the
// play cursor follows what the device has taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/AlsaPcm.h"

namespace osmo {

class SoundBuffer {
  public:
    SoundBuffer() = default;
    ~SoundBuffer() { release(); }
    SoundBuffer(const SoundBuffer&) = delete;
    SoundBuffer& operator=(const SoundBuffer&) = delete;

    // A buffer of size bytes, played in chunks of about 10 ms.
    bool create(const WAVEFORMATEX& format, int size);
    void release();
    // Starts looping play from the current position; false when the device failed.
    bool play();
    void stop();
    void setPosition(int position);
    // play: where the device reads next; write: the first byte that may be written.
    void positions(int* play, int* write);

    // Writes into the buffer from offset, wrapping at its end.
    void writeAt(int offset, const std::uint8_t* data, int length);
    // Fills length bytes from offset with the format's silence.
    void silence(int offset, int length);

    int size() const { return static_cast<int>(data_.size()); }
    std::uint8_t silenceByte() const { return format_.wBitsPerSample == 8 ? 0x80 : 0; }

  private:
    void run();

    WAVEFORMATEX format_{};
    int chunk_ = 0;
    AlsaPcm pcm_;  // owned by the play thread while it runs
    std::thread thread_;
    std::atomic<bool> stop_{false};

    std::mutex mutex_;
    std::vector<std::uint8_t> data_;  // guarded by mutex_ (size fixed after create)
    int play_ = 0;                    // guarded by mutex_
};

}  // namespace osmo
