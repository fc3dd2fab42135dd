/*
 * Implements real clocks and a manually moved one behind the same wait, which ends at a deadline
 * or on a stop request. The real clocks sleep for the time left, while ManualClock sleeps until a
 * move wakes it.
 */
#include "platform/Clock.h"

#include <chrono>
#include <thread>

namespace parla::platform {

bool Clock::waitUntil(std::int64_t deadlineMs, std::stop_token stop) const {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    for (;;) {
        if (stop.stop_requested()) {
            return false;
        }
        const std::int64_t left = deadlineMs - nowMs();
        if (left <= 0) {
            return true;
        }
        // Nobody notifies this local condition, so the wait ends by timeout or stop. The loop then
        // reads the clock again, because a wall clock may have been set back meanwhile.
        cv.wait_for(lock, stop, std::chrono::milliseconds(left), [] { return false; });
    }
}

bool ManualClock::waitUntil(std::int64_t deadlineMs, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    // Returns the predicate's value, so a deadline already reached gives true even when a stop is
    // requested.
    return moved_.wait(lock, stop, [&] { return nowMs() >= deadlineMs; });
}

void ManualClock::advance(std::int64_t ms) {
    now_.fetch_add(ms, std::memory_order_acq_rel);
    moved();
}

void ManualClock::set(std::int64_t ms) {
    now_.store(ms, std::memory_order_release);
    moved();
}

void ManualClock::moved() {
    // A waiter checks the time under the mutex: taking it here means none
    // can miss this move between its check and its wait.
    { std::lock_guard lock(mutex_); }
    // Waiters may have different deadlines, so all must check again.
    moved_.notify_all();
}

std::int64_t SteadyClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& steadyClock() {
    static const SteadyClock clock;
    return clock;
}

std::int64_t WallClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const Clock& wallClock() {
    static const WallClock clock;
    return clock;
}

std::uint32_t tickCount() {
    // Unsigned differences survive the wrap: 5 - 0xFFFFFFFB is 10.
    return static_cast<std::uint32_t>(steadyClock().nowMs());
}

void sleepMs(std::int64_t ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace parla::platform
