// Whole units of one receive slot waiting for their play-out time: 50 entries
// (at most 49 waiting), due at unit timestamp + average transit + base delay.
// Also measures the slot's received rate. Put on the receiving thread, Get on
// the VideoPlayer thread; guarded by its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "protocol/VideoFragment.h"

namespace parla::viewlib {

class CVideoPacketQueue {
  public:
    static constexpr int kEntries = 50;
    static constexpr std::size_t kUnitCapacity = 200000;
    static constexpr int kTransitSamples = 50;
    static constexpr int kRateSizes = 254;
    static constexpr std::int64_t kRatePeriodMs = 1000;
    static constexpr std::uint32_t kBaseDelayMs = 200;
    static constexpr std::uint32_t kDelayedBaseDelayMs = 1700;

    struct Unit {
        protocol::VideoFragmentHeader header;
        std::uint32_t length = 0;
        std::array<std::uint8_t, kUnitCapacity> bytes;
    };

    explicit CVideoPacketQueue(std::uint32_t baseDelayMs = kBaseDelayMs);

    // False when 49 units wait (the unit is dropped). rate receives a new
    // bytes-per-second figure when a rate period ended with this unit.
    bool put(const protocol::VideoFragmentHeader& header, std::span<const std::uint8_t> unit,
             std::int64_t nowMs, std::optional<std::int32_t>* rate = nullptr);
    // Copies the oldest unit into out when it is due; false otherwise.
    bool get(Unit& out, std::int64_t nowMs);
    void reset();

    std::size_t size() const;
    std::uint32_t averageTransit() const;
    std::uint32_t baseDelay() const { return baseDelay_; }

  private:
    const std::uint32_t baseDelay_;
    mutable std::mutex mutex_;
    std::unique_ptr<std::array<Unit, kEntries>> ring_;      // guarded by mutex_
    int read_ = 0;                                          // guarded by mutex_
    int write_ = 0;                                         // guarded by mutex_
    std::array<std::uint32_t, kTransitSamples> transit_{};  // guarded by mutex_
    std::uint64_t samples_ = 0;                             // guarded by mutex_
    std::uint32_t average_ = 0;                             // guarded by mutex_
    int rateCount_ = 0;                                     // guarded by mutex_
    std::uint64_t rateBytes_ = 0;                           // guarded by mutex_
    std::int64_t rateStartMs_ = 0;                          // guarded by mutex_
};

}  // namespace parla::viewlib
