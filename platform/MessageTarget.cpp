/*
 * Passes messages between threads through a mutex-guarded queue. Posting appends and wakes the
 * waiters; getting removes the oldest message in a number range, leaving the others in order.
 * Closing stops new posts, but messages already queued can still be taken.
 */
#include "platform/MessageTarget.h"

#include <chrono>

namespace parla::platform {

bool ThreadMessageQueue::post(std::uint32_t msg, std::uintptr_t wParam, std::intptr_t lParam) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        queue_.push_back(Message{msg, wParam, lParam});
    }
    // Wakes all waiters, since each may want a different range and a single wake-up could reach
    // one that cannot use the message.
    cv_.notify_all();
    return true;
}

bool ThreadMessageQueue::takeLocked(Message& out, std::uint32_t first, std::uint32_t last) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((first == 0 && last == 0) || (it->msg >= first && it->msg <= last)) {
            out = *it;
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

bool ThreadMessageQueue::get(Message& out, std::uint32_t first, std::uint32_t last, int timeoutMs) {
    std::unique_lock lock(mutex_);
    bool got = false;
    // Runs with the lock held and removes the message itself, so no other getter can take it
    // between the check and the return. It tries the queue before looking at closed_.
    auto ready = [&] {
        got = takeLocked(out, first, last);
        return got || closed_;
    };
    if (timeoutMs < 0) {
        cv_.wait(lock, ready);
    } else {
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    return got;
}

bool ThreadMessageQueue::peek(Message& out, std::uint32_t first, std::uint32_t last) {
    std::lock_guard lock(mutex_);
    return takeLocked(out, first, last);
}

void ThreadMessageQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::size_t ThreadMessageQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace parla::platform
