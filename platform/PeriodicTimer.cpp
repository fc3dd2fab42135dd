/*
 * Runs a callback on a worker thread at due times counted in microseconds from the clock reading
 * taken in start(). start() turns the options into one period and hands it with the origin to
 * run(), which waits, drops excess overdue ticks, calls back and advances. Other threads reach the
 * loop through the worker's stop request and the atomic shift, which run() collects after each
 * tick.
 */
#include "platform/PeriodicTimer.h"

#include <stdexcept>
#include <utility>

namespace parla::platform {

namespace {

constexpr std::int64_t kUsPerMs = 1000;
constexpr std::int64_t kUsPerSecond = 1000000;

// The first whole clock ms at or after a time in microseconds.
std::int64_t ceilMs(std::int64_t us) {
    const std::int64_t ms = us / kUsPerMs;
    return ms * kUsPerMs < us ? ms + 1 : ms;
}

}  // namespace

void PeriodicTimer::start(Options options, Tick tick) {
    std::int64_t periodUs = 0;
    if (options.ratePerSecond > 0) {
        // The division cuts: 60 a second gives 16666 us, so from 0 the ticks fall due at 17, 34
        // and 50 ms. A rate above 1000000 gives 0 and is rejected below.
        periodUs = kUsPerSecond / options.ratePerSecond;
    } else if (options.periodMs > 0) {
        periodUs = options.periodMs * kUsPerMs;
    }
    // Checked before stop(), so a bad period leaves a running timer as it was.
    if (periodUs <= 0) {
        throw std::invalid_argument("PeriodicTimer: the period must be positive");
    }
    // The running thread reads options_ and tick_, so it is stopped before they are replaced.
    stop();
    options_ = std::move(options);
    if (options_.maxCatchUp < 0) {
        options_.maxCatchUp = 0;
    }
    tick_ = std::move(tick);
    shift_.store(0);
    ticks_.store(0);
    dropped_.store(0);
    const std::int64_t originUs = clock_.nowMs() * kUsPerMs;
    worker_.start(
        options_.name, [this, originUs, periodUs] { run(originUs, periodUs); }, options_.priority);
}

void PeriodicTimer::stop() {
    worker_.stop();
}

void PeriodicTimer::run(std::int64_t originUs, std::int64_t periodUs) {
    std::int64_t dueUs = options_.tickAtStart ? originUs : originUs + periodUs;
    while (clock_.waitUntil(ceilMs(dueUs), worker_.stopToken()) && !worker_.stopRequested()) {
        // Whole periods the clock has run past the due time: each is a tick due as well.
        const std::int64_t behind = (clock_.nowMs() * kUsPerMs - dueUs) / periodUs;
        // With a 10 ms period, maxCatchUp 2, a tick due at 100 and the clock at 157, behind is 5:
        // three are dropped and 130, 140 and 150 run.
        if (behind > options_.maxCatchUp) {
            const std::int64_t drop = behind - options_.maxCatchUp;
            dropped_.fetch_add(drop, std::memory_order_relaxed);
            dueUs += drop * periodUs;
        }
        tick_(ceilMs(dueUs));
        ticks_.fetch_add(1, std::memory_order_relaxed);
        // The exchange empties the shift as it reads it, so each shift is applied once, even one
        // added during the tick.
        dueUs += periodUs + shift_.exchange(0, std::memory_order_relaxed) * kUsPerMs;
    }
}

}  // namespace parla::platform
