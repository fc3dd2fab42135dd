/*
 * Passes encoded units from one producer to one consumer through a ring of fixed buffers. offer()
 * takes a permit from free, fills a buffer and releases filled; pop() does the reverse, so the two
 * never work on the same buffer. kind_ tells both whether queue_ may be used.
 */
#include "viewlib/video/SubscriberSlot.h"

#include <cstring>

namespace parla::viewlib {

SubscriberSlot::~SubscriberSlot() = default;

bool SubscriberSlot::open() {
    if (kind_.load() != kFree) {
        return false;
    }
    queue_ = std::make_unique<Queue>();
    accepting_.store(true);
    // Stored last: offer() and pop() test kind_ before they touch queue_, so the queue has to
    // exist by then.
    kind_.store(kEncodedUnits);
    return true;
}

void SubscriberSlot::close() {
    kind_.store(kFree);
    queue_.reset();
}

bool SubscriberSlot::offer(std::span<const std::uint8_t> unit, bool key,
                           std::chrono::milliseconds wait) {
    if (kind_.load() != kEncodedUnits || unit.size() > kUnitCapacity) {
        return false;
    }
    if (!accepting_.load()) {
        if (!key) {
            return false;
        }
        accepting_.store(true);
    }
    Queue& q = *queue_;
    if (!q.free.try_acquire_for(wait)) {
        accepting_.store(false);  // wait for the next key unit
        return false;
    }
    const auto i = static_cast<std::size_t>(q.write);
    std::memcpy(q.bytes.get() + i * kUnitCapacity, unit.data(), unit.size());
    q.lengths[i] = static_cast<std::uint32_t>(unit.size());
    q.write = (q.write + 1) % kBuffers;
    // Counted before the release, so the consumer's decrement cannot come first and make the count
    // negative.
    q.count.fetch_add(1);
    q.filled.release();
    return true;
}

std::size_t SubscriberSlot::pop(std::span<std::uint8_t> out, std::chrono::milliseconds wait) {
    if (kind_.load() != kEncodedUnits) {
        return 0;
    }
    Queue& q = *queue_;
    if (!q.filled.try_acquire_for(wait)) {
        return 0;
    }
    const auto i = static_cast<std::size_t>(q.read);
    std::size_t n = q.lengths[i];
    if (n > out.size()) {
        n = 0;  // cannot happen with a 200000-byte buffer; the unit is dropped
    } else {
        std::memcpy(out.data(), q.bytes.get() + i * kUnitCapacity, n);
    }
    q.read = (q.read + 1) % kBuffers;
    q.count.fetch_sub(1);
    // Released also for a unit that did not fit, or its buffer would be lost to the producer.
    q.free.release();
    return n;
}

int SubscriberSlot::waiting() const {
    return kind_.load() == kEncodedUnits ? queue_->count.load() : 0;
}

}  // namespace parla::viewlib
