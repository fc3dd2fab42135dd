/*
 * Runs a body on one std::jthread and gives it waits that a stop request can interrupt. start()
 * ends the previous run, resets the flags, creates the thread and opens a gate once thread_ and
 * token_ are set; the body passes that gate before it runs. wake() and the two waits here share
 * woken_ under wakeMutex_.
 */
#include "platform/Worker.h"

#include <utility>

#include "platform/Thread.h"

namespace parla::platform {

void Worker::start(std::string name, Body body, ThreadPriority priority) {
    stop();
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = false;
    }
    started_.store(false, std::memory_order_relaxed);
    // Set before the thread exists: set afterwards, it could overwrite the false that a short body
    // has already stored.
    running_.store(true, std::memory_order_release);
    try {
        thread_ = std::jthread([this, name = std::move(name), body = std::move(body), priority] {
            // The body may use thread_ and token_ only once start() has set them.
            started_.wait(false, std::memory_order_acquire);
            setCurrentThreadName(name.c_str());
            if (priority == ThreadPriority::kTimeCritical) {
                setCurrentThreadTimeCritical();
            }
            body();
            running_.store(false, std::memory_order_release);
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        throw;  // no thread: the caller reports it
    }
    token_ = thread_.get_stop_token();
    // Pairs with the acquire wait in the thread, which makes the writes to thread_ and token_
    // visible to the body.
    started_.store(true, std::memory_order_release);
    started_.notify_one();
}

void Worker::requestStop() {
    // The stop callbacks of the token wake every wait of the body at once.
    thread_.request_stop();
}

void Worker::join() {
    // A thread cannot join itself, so stop() called from the body only requests the stop.
    if (thread_.joinable() && !isCurrentThread()) {
        thread_.join();
    }
}

void Worker::stop() {
    requestStop();
    join();
}

bool Worker::isCurrentThread() const {
    return thread_.get_id() == std::this_thread::get_id();
}

void Worker::wake() {
    {
        std::lock_guard lock(wakeMutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

bool Worker::waitForWake(std::int64_t timeoutMs) {
    std::unique_lock lock(wakeMutex_);
    const auto woken = [this] { return woken_; };
    const bool got = timeoutMs < 0
                         ? cv_.wait(lock, token_, woken)
                         : cv_.wait_for(lock, token_, std::chrono::milliseconds(timeoutMs), woken);
    woken_ = false;
    // The wait returns the predicate, which can be true while a stop is pending too; the stop
    // wins.
    return got && !token_.stop_requested();
}

bool Worker::sleepFor(std::int64_t ms) {
    std::unique_lock lock(wakeMutex_);
    cv_.wait_for(lock, token_, std::chrono::milliseconds(ms > 0 ? ms : 0),
                 [this] { return woken_; });
    woken_ = false;
    return !token_.stop_requested();
}

}  // namespace parla::platform
