// Time sources. Everything that decides by time reads a Clock, so that tests
// can drive it with a ManualClock instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic time line with an arbitrary origin.
    virtual std::int64_t nowMs() const = 0;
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

// A clock that only moves when told to. Thread-safe.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t startMs = 0) : now_(startMs) {}
    std::int64_t nowMs() const override { return now_.load(std::memory_order_acquire); }
    void advance(std::int64_t ms) { now_.fetch_add(ms, std::memory_order_acq_rel); }
    void set(std::int64_t ms) { now_.store(ms, std::memory_order_release); }

  private:
    std::atomic<std::int64_t> now_;
};

// The shared steady clock instance used in production code.
const Clock& steadyClock();
// The shared wall clock instance.
const Clock& wallClock();

// Milliseconds since an arbitrary origin, wrapping at 2^32 like a tick count.
std::uint32_t tickCount();

// Sleeps the calling thread for the given number of milliseconds (no-op for <= 0).
void sleepMs(std::int64_t ms);

}  // namespace platform
