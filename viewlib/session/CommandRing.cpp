/*
 * Keeps variable-length frames as prefixed entries in a circular byte array and hands them back in
 * order. push() and pop() take the mutex; write() and read() take none and split a copy that
 * crosses the end of the array. No tail is stored: it is head_ plus used_, so both must change
 * under one lock.
 */
#include "viewlib/session/CommandRing.h"

#include <algorithm>
#include <cstring>

namespace parla::viewlib {

void CommandRing::write(std::size_t at, const std::uint8_t* data, std::size_t n) {
    at %= kCapacity;
    // The part up to the end of the array; the rest wraps to index 0. With at = 65530 and n = 10,
    // 6 bytes go to the end and 4 to the start.
    const std::size_t first = std::min(n, kCapacity - at);
    std::memcpy(buffer_.data() + at, data, first);
    std::memcpy(buffer_.data(), data + first, n - first);
}

void CommandRing::read(std::size_t at, std::uint8_t* data, std::size_t n) const {
    at %= kCapacity;
    const std::size_t first = std::min(n, kCapacity - at);
    std::memcpy(data, buffer_.data() + at, first);
    std::memcpy(data + first, buffer_.data(), n - first);
}

bool CommandRing::push(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame.size() > protocol::kMaxFrame) {
        return false;
    }
    const std::uint8_t prefix[kEntryOverhead] = {0xFF, static_cast<std::uint8_t>(frame.size()),
                                                 static_cast<std::uint8_t>(frame.size() >> 8)};
    std::lock_guard lock(mutex_);
    // used_ stays at or below kCapacity, so this subtraction cannot wrap below zero.
    if (kCapacity - used_ < frame.size() + kEntryOverhead) {
        return false;
    }
    const std::size_t tail = head_ + used_;
    write(tail, prefix, kEntryOverhead);
    write(tail + kEntryOverhead, frame.data(), frame.size());
    used_ += frame.size() + kEntryOverhead;
    return true;
}

std::size_t CommandRing::pop(std::array<std::uint8_t, kPopBuffer>& out) {
    std::lock_guard lock(mutex_);
    if (used_ < kEntryOverhead) {
        return 0;
    }
    std::uint8_t prefix[kEntryOverhead];
    read(head_, prefix, kEntryOverhead);
    // Low byte first: prefix bytes 0x2C and 0x01 give 0x2C | 0x100 = 300.
    const std::size_t length = prefix[1] | (std::size_t{prefix[2]} << 8);
    if (prefix[0] != 0xFF || length == 0 || length > out.size() ||
        used_ < length + kEntryOverhead) {
        // Cannot happen with push() as the only writer; start over rather than send garbage.
        head_ = 0;
        used_ = 0;
        return 0;
    }
    read(head_ + kEntryOverhead, out.data(), length);
    head_ = (head_ + kEntryOverhead + length) % kCapacity;
    used_ -= kEntryOverhead + length;
    return length;
}

std::size_t CommandRing::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

}  // namespace parla::viewlib
