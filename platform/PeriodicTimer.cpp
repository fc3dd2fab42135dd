#include "platform/PeriodicTimer.h"

#include <stdexcept>
#include <utility>

namespace platform {

void PeriodicTimer::start(Options options, Tick tick) {
    if (options.periodMs <= 0) {
        throw std::invalid_argument("PeriodicTimer: the period must be positive");
    }
    stop();
    options_ = std::move(options);
    if (options_.maxCatchUp < 0) {
        options_.maxCatchUp = 0;
    }
    tick_ = std::move(tick);
    shift_.store(0);
    ticks_.store(0);
    dropped_.store(0);
    const std::int64_t firstDue = clock_.nowMs() + options_.periodMs;
    worker_.start(
        options_.name, [this, firstDue] { run(firstDue); }, options_.priority);
}

void PeriodicTimer::stop() {
    worker_.stop();
}

void PeriodicTimer::run(std::int64_t firstDue) {
    const std::int64_t period = options_.periodMs;
    std::int64_t due = firstDue;
    while (clock_.waitUntil(due, worker_.stopToken()) && !worker_.stopRequested()) {
        // Whole periods the clock has run past the due time: each is a tick due as well.
        const std::int64_t behind = (clock_.nowMs() - due) / period;
        if (behind > options_.maxCatchUp) {
            const std::int64_t drop = behind - options_.maxCatchUp;
            dropped_.fetch_add(drop, std::memory_order_relaxed);
            due += drop * period;
        }
        tick_(due);
        ticks_.fetch_add(1, std::memory_order_relaxed);
        due += period + shift_.exchange(0, std::memory_order_relaxed);
    }
}

}  // namespace platform
