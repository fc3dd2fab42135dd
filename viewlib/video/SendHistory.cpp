/*
 * Keeps copies of sent packets in a ring so that find() can return one by its sequence. store()
 * writes at write_ and then moves read_ past expired entries, so age is checked only when
 * something is stored. read_ equal to write_ means empty, which is why one entry stays unused.
 */
#include "viewlib/video/SendHistory.h"

#include <cstring>

namespace parla::viewlib {

SendHistory::SendHistory() : ring_(std::make_unique<std::array<Entry, kEntries>>()) {}

void SendHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet,
                        std::int64_t nowMs) {
    std::lock_guard lock(mutex_);
    if (!packet.empty() && packet.size() <= kPacketCapacity) {
        const int next = (write_ + 1) % kEntries;
        if (next == read_) {
            read_ = (read_ + 1) % kEntries;  // full: the oldest goes
        }
        Entry& e = (*ring_)[static_cast<std::size_t>(write_)];
        e.sequence = sequence;
        e.length = static_cast<std::uint16_t>(packet.size());
        e.sentMs = nowMs;
        std::memcpy(e.bytes.data(), packet.data(), packet.size());
        write_ = next;
    }
    // Runs even when the packet was refused above, so old entries still leave.
    dropOld(nowMs);
}

void SendHistory::dropOld(std::int64_t nowMs) {
    // Entries lie in the order they were stored, so with a clock that does not step back the first
    // young one ends the search.
    while (read_ != write_ && nowMs - (*ring_)[static_cast<std::size_t>(read_)].sentMs > kKeepMs) {
        read_ = (read_ + 1) % kEntries;
    }
}

std::size_t SendHistory::find(std::uint16_t sequence, std::span<std::uint8_t> out) const {
    std::lock_guard lock(mutex_);
    for (int i = read_; i != write_; i = (i + 1) % kEntries) {
        const Entry& e = (*ring_)[static_cast<std::size_t>(i)];
        if (e.sequence == sequence) {
            if (e.length > out.size()) {
                return 0;
            }
            std::memcpy(out.data(), e.bytes.data(), e.length);
            return e.length;
        }
    }
    return 0;
}

std::size_t SendHistory::size() const {
    std::lock_guard lock(mutex_);
    // Adding kEntries covers a wrapped ring: write_ 3 and read_ 198 give 5.
    return static_cast<std::size_t>((write_ - read_ + kEntries) % kEntries);
}

}  // namespace parla::viewlib
