// The receiving side of the three mic slots: one Speex jitter buffer per
// slot, the slots' mute and active flags, the level messages of the slots and
// of the mix, and the FIFO of the delayed-playout mode.
//
// Threads: putPacket() on the StreamReceiver, mix() on the PlaybackThread,
// setMute()/setActive() on the application and ControlReceiver threads. The
// flags are atomics written by one thread and read by others; the jitter
// buffers serialise themselves (media library); the FIFO has its own mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "viewlib/audio/AudioBlock.h"
#include "viewlib/audio/TurnAligner.h"

namespace parla::viewlib {

class SpeakerJitterSet {
  public:
    static constexpr int kSlots = 3;
    static constexpr std::int64_t kLevelIntervalMs = 200;
    // Packets waiting in the delayed-playout FIFO beyond this are dropped (a
    // peer flooding the stream cannot grow it without bound).
    static constexpr std::size_t kDelayedLimit = 512;

    // levels: target of WM_SESSION_AUDIO_LEVEL (the session thread), may be null.
    // delayMs > 0 selects the delayed-playout mode.
    SpeakerJitterSet(const platform::Clock& clock, platform::MessageTarget* levels,
                     std::int64_t delayMs);
    ~SpeakerJitterSet();
    SpeakerJitterSet(const SpeakerJitterSet&) = delete;
    SpeakerJitterSet& operator=(const SpeakerJitterSet&) = delete;

    // Slot 1..3; others are ignored.
    void setMute(int slot, bool mute);
    bool muted(int slot) const;
    // Resets the slot's jitter buffer and sets or clears its active flag.
    void setActive(int slot, bool active);
    bool active(int slot) const;

    // A PT_AUDIO payload (AudioPrefix + Speex data). Bad slots and short
    // payloads are dropped.
    void putPacket(std::span<const std::uint8_t> payload);
    // Moves every delayed packet old enough into its jitter buffer.
    void drainDelayed();
    std::size_t delayedCount() const;
    std::uint64_t packetsStored() const { return stored_.load(); }
    // Units the playback turns took from the jitter buffers, and of them the
    // ones concealed because no packet was due (lost, late or not yet there).
    std::uint64_t unitsTaken() const;
    std::uint64_t unitsConcealed() const;
    // Of the concealed ones: units whose packet came after the turn that
    // wanted it (late, not lost).
    std::uint64_t unitsLate() const { return late_.load(); }
    // With the latency trace on: the block timestamp slot 1 was due at in the
    // last turn.
    std::uint32_t lastOutTimestamp() const { return lastOut_.load(); }

    // One 40 ms turn of the playback thread: the mix of the active, unmuted
    // slots into out (2560 bytes), with the level messages that are due.
    void mix(std::span<std::int16_t, kAudioBlockSamples> out);
    // After a turn: how many ms earlier (> 0) or later (< 0) the next turn
    // should come so that it follows the arrivals of the blocks it takes
    // closely (TurnAligner); always 0 in the delayed-playout mode.
    int takeTurnShiftMs() { return turnShift_; }

  private:
    struct Delayed {
        std::int64_t arrivalMs = 0;
        int slot = 0;
        std::uint32_t timestamp = 0;
        std::vector<std::uint8_t> data;
    };
    void store(int slot, std::uint32_t timestamp, std::span<const std::uint8_t> data);
    // When the packet of the unit due at a turn came (playback thread).
    void alignTo(int slot, std::uint32_t due, std::int64_t now);
    void postLevel(int level, std::intptr_t which);

    const platform::Clock& clock_;
    platform::MessageTarget* levels_;
    const std::int64_t delayMs_;
    std::array<void*, kSlots> jitter_{};
    std::array<std::atomic<bool>, kSlots> mute_{};
    std::array<std::atomic<bool>, kSlots> active_{};
    // Written and read by the playback thread only.
    std::array<std::int64_t, kSlots> lastSlotLevelMs_{};
    std::int64_t lastMixLevelMs_ = 0;
    std::array<std::int16_t, kAudioBlockSamples> slotBuffer_{};

    mutable std::mutex delayedMutex_;
    std::deque<Delayed> delayed_;  // guarded by delayedMutex_
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> late_{0};
    std::atomic<std::uint32_t> lastOut_{0};

    // Arrival times of the last packets per slot, by timestamp.
    struct Arrival {
        std::uint32_t timestamp = 0;
        std::int64_t ms = -1;
    };
    static constexpr std::size_t kArrivals = 32;
    mutable std::mutex arrivalMutex_;
    std::array<std::array<Arrival, kArrivals>, kSlots> arrivals_{};  // guarded by arrivalMutex_
    // Playback thread only: the unit of each slot that was not there at its
    // turn, and that turn's time.
    std::array<Arrival, kSlots> missed_{};
    TurnAligner aligner_;
    int turnShift_ = 0;
};

}  // namespace parla::viewlib
