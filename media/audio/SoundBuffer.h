// A looping streaming buffer with play and write cursors, as the DirectSound
// secondary buffers have: a thread hands it to ALSA chunk by chunk, keeping
// only a few chunks queued in the device, and the play cursor follows what the
// device has played. A sound server may take sound much faster than it plays
// it (after a stall it catches up in bursts); the device queue is therefore
// kept short by its reported delay, never by how much it would take.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"
#include "platform/Worker.h"

namespace parla::media {

class SoundBuffer {
  public:
    SoundBuffer() = default;
    ~SoundBuffer() { release(); }
    SoundBuffer(const SoundBuffer&) = delete;
    SoundBuffer& operator=(const SoundBuffer&) = delete;

    // A buffer of size bytes, played in chunks of about 10 ms.
    bool create(const WAVEFORMATEX& format, int size);
    void release();
    // At most this many chunks wait in the device; a short silence goes first
    // at the start and after an underrun.
    static constexpr int kQueuedChunks = 2;
    static constexpr int kPrerollChunks = 1;
    static constexpr int kPollMs = 2;

    // Starts looping play from the current position; false when the device failed.
    bool play();
    void stop();
    void setPosition(int position);
    // play: what the device plays now; write: the first byte not yet handed
    // to the device (the bytes between them are gone to the device already).
    void positions(int* play, int* write);
    // The cursors with the write cursor also unwrapped (the start position
    // plus every byte handed to the device since) and the bytes queued in the
    // device (handed, not yet played).
    struct Cursors {
        int play = 0;
        int write = 0;
        std::int64_t handed = 0;
        int queued = 0;
    };
    Cursors cursors();
    // Device underruns since play() began.
    int underruns() const { return underruns_.load(); }
    // Chunks not played because the device held more than the ceiling.
    int dropped() const { return dropped_.load(); }

    // Writes into the buffer from offset, wrapping at its end.
    void writeAt(int offset, const std::uint8_t* data, int length);
    // Fills length bytes from offset with the format's silence.
    void silence(int offset, int length);

    int size() const { return static_cast<int>(data_.size()); }
    std::uint8_t silenceByte() const { return format_.wBitsPerSample == 8 ? 0x80 : 0; }

  private:
    void run();
    // Hands all of bytes to the device (false when stopped first).
    bool writeAll(const std::uint8_t* bytes, int length);

    WAVEFORMATEX format_{};
    int chunk_ = 0;
    Pcm pcm_;                  // owned by the play thread while it runs
    platform::Worker worker_;  // the play thread

    std::mutex mutex_;
    std::vector<std::uint8_t> data_;  // guarded by mutex_ (size fixed after create)
    std::int64_t handed_ = 0;         // guarded by mutex_: the unwrapped write cursor
    int delayBytes_ = 0;              // guarded by mutex_: queued in the device
    std::atomic<int> underruns_{0};
    std::atomic<int> dropped_{0};
    int ceilingMs_ = 0;  // read at play()
};

}  // namespace parla::media
