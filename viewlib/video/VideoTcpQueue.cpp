/*
 * A ring of packets between a pushing and a popping thread, with one mutex held for each whole
 * call. Equal indexes mean empty, so one entry stays free to tell a full ring from an empty one.
 * Packets are copied in and out, so callers keep their own buffers.
 */
#include "viewlib/video/VideoTcpQueue.h"

#include <cstring>

namespace parla::viewlib {

VideoTcpQueue::VideoTcpQueue() : ring_(std::make_unique<std::array<Entry, kEntries>>()) {}

bool VideoTcpQueue::push(std::span<const std::uint8_t> packet, bool keyStart, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (!started_) {
        if (!keyStart) {
            return false;
        }
        started_ = true;
    }
    // With write_ at 199 next is 0; if read_ is 0 too, the ring is full and the new packet is
    // refused, not the oldest overwritten.
    const int next = (write_ + 1) % kEntries;
    if (next == read_ || packet.empty() || packet.size() > kPacketCapacity) {
        return false;
    }
    Entry& e = (*ring_)[static_cast<std::size_t>(write_)];
    e.length = static_cast<std::uint16_t>(packet.size());
    e.queuedMs = nowMs;
    std::memcpy(e.bytes.data(), packet.data(), packet.size());
    write_ = next;
    return true;
}

std::size_t VideoTcpQueue::pop(std::span<std::uint8_t> out, std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Age is judged by the oldest packet alone: once it has waited 1000 ms, newer ones behind it
    // go as well.
    if (read_ != write_ && nowMs - (*ring_)[static_cast<std::size_t>(read_)].queuedMs >= kStaleMs) {
        read_ = write_;  // everything waiting is too old to be worth sending
    }
    if (read_ == write_) {
        return 0;
    }
    const Entry& e = (*ring_)[static_cast<std::size_t>(read_)];
    if (e.length > out.size()) {
        return 0;
    }
    std::memcpy(out.data(), e.bytes.data(), e.length);
    read_ = (read_ + 1) % kEntries;
    return e.length;
}

std::size_t VideoTcpQueue::size() const {
    std::lock_guard lock(mutex_);
    // Adding kEntries keeps the difference positive after a wrap: write_ 3 and read_ 198 give 5.
    return static_cast<std::size_t>((write_ - read_ + kEntries) % kEntries);
}

bool VideoTcpQueue::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

}  // namespace parla::viewlib
