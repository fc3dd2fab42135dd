// Time sources. Everything that decides by time reads a Clock, so that tests
// can drive it with a ManualClock instead of sleeping.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace parla::platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic time line with an arbitrary origin.
    virtual std::int64_t nowMs() const = 0;
    // Blocks until nowMs() >= deadlineMs (true) or a stop is requested on
    // stop (false, at once). This one waits real time in steps of the time
    // left; a clock that moves otherwise overrides it.
    virtual bool waitUntil(std::int64_t deadlineMs, std::stop_token stop) const;
};

// The process-wide monotonic clock (std::chrono::steady_clock).
class SteadyClock final : public Clock {
  public:
    std::int64_t nowMs() const override;
};

// Milliseconds since 1970 (std::chrono::system_clock): the time line that
// several processes share, e.g. in a common database. Not monotonic.
class WallClock final : public Clock {
  public:
    std::int64_t nowMs() const override;
};

// A clock that only moves when told to. Thread-safe. waitUntil() returns
// when advance() or set() reach the deadline, so timers on it run only as
// far as a test moves it.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t startMs = 0) : now_(startMs) {}
    std::int64_t nowMs() const override { return now_.load(std::memory_order_acquire); }
    bool waitUntil(std::int64_t deadlineMs, std::stop_token stop) const override;
    void advance(std::int64_t ms);
    void set(std::int64_t ms);

  private:
    void moved();

    std::atomic<std::int64_t> now_;
    mutable std::mutex mutex_;  // orders moves against waiters' checks
    mutable std::condition_variable_any moved_;
};

// The shared steady clock instance used in production code.
const Clock& steadyClock();
// The shared wall clock instance.
const Clock& wallClock();

// Milliseconds since an arbitrary origin, wrapping at 2^32 like a tick count.
std::uint32_t tickCount();

// Sleeps the calling thread for the given number of milliseconds (no-op for <= 0).
void sleepMs(std::int64_t ms);

}  // namespace parla::platform
