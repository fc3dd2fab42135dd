// The one periodic timer: a callback on a fixed grid of the injected clock,
// run on its own Worker.
//
// Grid: the first tick is due one period after start() (or at start() with
// tickAtStart); each next tick is due
// one period after the previous one's due time (not after the moment it ran),
// so a late wake-up does not move the ticks that follow. shiftGrid() moves
// all later due times by a signed amount.
//
// Catch-up: a tick that is late runs at once. When several ticks are due at
// one wake-up, they run back to back, at most maxCatchUp + 1 of them; older
// due times are dropped (counted in dropped()), so a stall of the process
// does not end in a burst of ticks. The grid keeps its phase either way.
//
// On a ManualClock the timer runs only as far as the test moves the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Clock.h"
#include "platform/Worker.h"

namespace parla::platform {

class PeriodicTimer {
  public:
    // Called on the timer's thread with the due time of the tick (clock ms).
    using Tick = std::function<void(std::int64_t dueMs)>;
    static constexpr int kDefaultMaxCatchUp = 2;

    struct Options {
        std::string name;
        std::int64_t periodMs = 0;
        ThreadPriority priority = ThreadPriority::kNormal;
        int maxCatchUp = kDefaultMaxCatchUp;
        // Instead of periodMs: this many ticks a second on a grid of whole
        // microseconds (1000000 / rate), each due at the first clock ms not
        // before its exact time; for rates that do not divide a second in ms.
        int ratePerSecond = 0;
        // The first tick is due at start() itself rather than one period later.
        bool tickAtStart = false;
    };

    explicit PeriodicTimer(const Clock& clock) : clock_(clock) {}
    ~PeriodicTimer() { stop(); }
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    // Starts the grid at the clock's present time (periodMs or ratePerSecond
    // must be > 0; std::invalid_argument otherwise).
    // A stopped timer may be started again; its counters start from zero.
    void start(Options options, Tick tick);
    // Wakes the timer at once and joins it; a tick that runs completes first.
    // Safe to call from the tick itself (then it does not join).
    void stop();
    // The two halves of stop(), for owners that stop several threads first
    // and join them after.
    void requestStop() { worker_.requestStop(); }
    void join() { worker_.join(); }
    bool running() const { return worker_.running(); }

    // Any thread: moves the due time of every tick after the coming one by
    // ms (negative: earlier). Shifts add up until they are applied.
    void shiftGrid(std::int64_t ms) { shift_.fetch_add(ms, std::memory_order_relaxed); }

    std::int64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }
    std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    void run(std::int64_t originUs, std::int64_t periodUs);

    const Clock& clock_;
    Options options_;
    Tick tick_;
    std::atomic<std::int64_t> shift_{0};
    std::atomic<std::int64_t> ticks_{0};
    std::atomic<std::int64_t> dropped_{0};
    Worker worker_;
};

}  // namespace parla::platform
