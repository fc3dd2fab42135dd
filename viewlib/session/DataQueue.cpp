/*
 * Passes received room data between threads through a bounded FIFO; the lock covers the deque, and
 * fetch() copies to the caller's memory after releasing it.
 */
#include "viewlib/session/DataQueue.h"

#include <algorithm>
#include <cstring>

namespace parla::viewlib {

bool DataQueue::append(Entry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kMaxEntries) {
        return false;
    }
    entries_.push_back(std::move(entry));
    return true;
}

std::size_t DataQueue::fetch(char* buffer, std::size_t capacity, std::int32_t* from,
                             std::int32_t* to, std::int32_t* kind) {
    Entry e;
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) {
            return 0;
        }
        // The entry leaves the queue whatever the capacity: a 300-byte text fetched into 100 bytes
        // delivers 100, returns 300, and the other 200 are gone.
        e = std::move(entries_.front());
        entries_.pop_front();
    }
    if (buffer != nullptr && capacity > 0) {
        std::memset(buffer, 0, capacity);
        std::memcpy(buffer, e.text.data(), std::min(e.text.size(), capacity));
    }
    if (from != nullptr) {
        *from = e.from;
    }
    if (to != nullptr) {
        *to = e.to;
    }
    if (kind != nullptr) {
        *kind = e.kind;
    }
    return e.text.size();
}

std::size_t DataQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace parla::viewlib
