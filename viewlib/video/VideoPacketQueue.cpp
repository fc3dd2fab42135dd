/*
 * Holds whole units until they are due, smoothing out uneven arrival. put() stores a unit and
 * updates the average transit and the rate; get() uses that average to place the oldest unit's
 * timestamp on the local clock. The sender's clock offset is part of each transit sample, so the
 * two clocks need not agree.
 */
#include "viewlib/video/VideoPacketQueue.h"

#include <cstring>

namespace parla::viewlib {

CVideoPacketQueue::CVideoPacketQueue(std::uint32_t baseDelayMs)
    : baseDelay_(baseDelayMs), ring_(std::make_unique<std::array<Unit, kEntries>>()) {}

// The transit samples go too, since another sender's clock has another offset.
void CVideoPacketQueue::reset() {
    std::lock_guard lock(mutex_);
    read_ = write_ = 0;
    samples_ = 0;
    average_ = 0;
    rateCount_ = 0;
    rateBytes_ = 0;
}

bool CVideoPacketQueue::put(const protocol::VideoFragmentHeader& header,
                            std::span<const std::uint8_t> unit, std::int64_t nowMs,
                            std::optional<std::int32_t>* rate) {
    std::lock_guard lock(mutex_);
    const int next = (write_ + 1) % kEntries;
    if (next == read_ || unit.size() > kUnitCapacity) {
        return false;
    }
    Unit& u = (*ring_)[static_cast<std::size_t>(write_)];
    u.header = header;
    u.length = static_cast<std::uint32_t>(unit.size());
    std::memcpy(u.bytes.data(), unit.data(), unit.size());
    write_ = next;

    // Transit: the local clock against the sender's unit clock (offset included).
    const std::uint32_t sample = static_cast<std::uint32_t>(nowMs) - header.unitTimestamp;
    transit_[static_cast<std::size_t>(samples_ % kTransitSamples)] = sample;
    ++samples_;
    // Until 50 samples are in, the latest one alone serves as the average.
    if (samples_ < kTransitSamples) {
        average_ = sample;
    } else {
        std::uint32_t sum = 0;
        for (std::uint32_t s : transit_) {
            // Divided before adding, so that 50 large samples cannot overflow 32 bits; the
            // rounding lowers the average by less than 50 ms.
            sum += s / kTransitSamples;
        }
        average_ = sum;
    }

    if (rateCount_ == 0) {
        rateStartMs_ = nowMs;
        rateBytes_ = 0;
    }
    // Units after the 254th of a period are not counted in its rate.
    if (rateCount_ < kRateSizes) {
        rateBytes_ += unit.size();
        ++rateCount_;
    }
    const std::int64_t elapsed = nowMs - rateStartMs_;
    if (elapsed >= kRatePeriodMs) {
        if (rate != nullptr) {
            *rate =
                static_cast<std::int32_t>(rateBytes_ * 1000 / static_cast<std::uint64_t>(elapsed));
        }
        rateCount_ = 0;
    }
    return true;
}

bool CVideoPacketQueue::get(Unit& out, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (read_ == write_) {
        return false;
    }
    const Unit& u = (*ring_)[static_cast<std::size_t>(read_)];
    const std::uint32_t due = u.header.unitTimestamp + average_ + baseDelay_;
    // Timestamp 1000, average 5000 and base delay 200 make the unit due at 6200. The signed
    // difference keeps the test right when the 32-bit clock wraps.
    if (static_cast<std::int32_t>(static_cast<std::uint32_t>(nowMs) - due) < 0) {
        return false;
    }
    out.header = u.header;
    out.length = u.length;
    std::memcpy(out.bytes.data(), u.bytes.data(), u.length);
    read_ = (read_ + 1) % kEntries;
    return true;
}

std::size_t CVideoPacketQueue::size() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>((write_ - read_ + kEntries) % kEntries);
}

std::uint32_t CVideoPacketQueue::averageTransit() const {
    std::lock_guard lock(mutex_);
    return average_;
}

}  // namespace parla::viewlib
