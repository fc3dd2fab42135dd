// The reorder window of one receive slot: 512 packets from the start
// sequence on, with a resend timer per missing packet (three requests, 50,
// 100 and 200 ms apart) and the skip to the next unit group when a packet
// stays missing. Fed and drained by the StreamReceiver thread; guarded by its
// own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace parla::viewlib {

class ReceiveWindow {
  public:
    static constexpr int kEntries = 512;
    static constexpr std::size_t kPacketCapacity = 2052;
    static constexpr int kRestartAfterRejected = 30;
    static constexpr int kMaxRetries = 3;
    static constexpr std::int64_t kFirstRetryMs = 50;
    // How long the answer to the last request is waited for before the packet is given up.
    static constexpr std::int64_t kLastAnswerWaitMs = 200;
    // Given-up positions in a row after which the slot's sender is forgotten.
    static constexpr int kForgetAfterGivenUp = 5400;

    enum class Insert { kStored, kDuplicate, kIgnored, kRejected, kRestarted, kDropped };
    enum class Extract { kNothing, kPacket, kSkip };

    ReceiveWindow();

    // The sender of the slot (-1: none). A new sender resets the window.
    std::int32_t sender() const;
    // True when the sender changed (the window is then not yet set).
    bool setSender(std::int32_t sid);

    // A whole stream packet with fragment sequence q and key-frame reference r. When it
    // fills a position that was asked for, repairMs (if given) gets the time since the
    // first request.
    Insert insert(std::span<const std::uint8_t> packet, std::uint16_t q, std::uint16_t r,
                  std::int64_t nowMs, std::int64_t* repairMs = nullptr);
    // After q was received: the one sequence to ask again for, if any.
    std::optional<std::uint16_t> scan(std::uint16_t q, std::int64_t nowMs);
    // kPacket: the start packet copied into out, length set. kSkip: a unit
    // group was dropped; skippedRef is its key-frame reference.
    Extract extract(std::span<std::uint8_t> out, std::size_t& length, std::uint16_t& skippedRef,
                    std::int64_t nowMs);

    // Inspection.
    bool isSet() const;
    int startSequence() const;
    int present() const;
    int givenUp() const;
    int skipRef() const;

  private:
    struct Entry {
        bool present = false;
        bool timer = false;
        std::uint8_t retries = 0;
        std::uint16_t length = 0;
        std::uint16_t keyRef = 0;
        std::int64_t lastRequestMs = 0;
        std::int64_t firstRequestMs = 0;
        std::int64_t intervalMs = 0;
        std::array<std::uint8_t, kPacketCapacity> bytes;
    };
    // All below with mutex_ held.
    Entry& at(int distance);
    std::uint16_t sequenceAt(int distance) const;
    void restart(std::uint16_t r);
    void clear(Entry& e);
    void advance(int count);
    static void startTimer(Entry& e, std::int64_t nowMs);

    mutable std::mutex mutex_;
    std::unique_ptr<std::array<Entry, kEntries>> entries_;  // guarded by mutex_
    int startIndex_ = 0;                                    // guarded by mutex_
    int startSeq_ = -1;                                     // guarded by mutex_; -1 = not set
    int present_ = 0;                                       // guarded by mutex_
    std::int32_t sender_ = -1;                              // guarded by mutex_
    int outOfWindow_ = 0;                                   // guarded by mutex_
    int givenUp_ = 0;                                       // guarded by mutex_
    int skipRef_ = -1;                                      // guarded by mutex_
};

}  // namespace parla::viewlib
