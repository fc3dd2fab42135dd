#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/PeriodicTimer.h"
#include "platform/Worker.h"

namespace parla::platform::test {
namespace {

// A hang is the fault these tests look for; this bounds it so that the run
// reports it instead of waiting for the suite's time-out.
constexpr auto kHang = std::chrono::seconds(5);

// Runs fn on another thread and fails when it does not return in time.
void returnsInTime(const std::function<void()>& fn, const std::string& what) {
    auto done = std::async(std::launch::async, fn);
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready) << what << " hangs";
}

// A one-shot flag the test can wait on.
class Flag {
  public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool await() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHang, [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool raised_ = false;
};

TEST(Worker, StopAndWakeCases) {
    struct Case {
        const char* name;
        // The body's one wait; its result is what the case checks.
        std::function<bool(Worker&, std::mutex&)> wait;
        // What the test does once the body is about to wait (none: the wait
        // ends by itself); the wait's result is taken before the teardown.
        std::function<void(Worker&)> act;
        bool expected;
        bool teardownEnds = false;  // instead, the teardown alone must end the wait
    };
    const std::vector<Case> cases = {
        {"stop wakes waitForWake without a limit",
         [](Worker& w, std::mutex&) { return w.waitForWake(); }, [](Worker& w) { w.stop(); },
         false},
        {"stop wakes a long sleep", [](Worker& w, std::mutex&) { return w.sleepFor(3'600'000); },
         [](Worker& w) { w.stop(); }, false},
        {"stop wakes a condition wait that never holds",
         [](Worker& w, std::mutex& m) {
             std::unique_lock lock(m);
             return w.wait(lock, [] { return false; });
         },
         [](Worker& w) { w.stop(); }, false},
        {"stop wakes a condition wait with a long limit",
         [](Worker& w, std::mutex& m) {
             std::unique_lock lock(m);
             return w.waitFor(lock, 3'600'000, [] { return false; });
         },
         [](Worker& w) { w.requestStop(); }, false},
        {"wake ends waitForWake", [](Worker& w, std::mutex&) { return w.waitForWake(); },
         [](Worker& w) { w.wake(); }, true},
        {"wake ends a long sleep early, not stopped",
         [](Worker& w, std::mutex&) { return w.sleepFor(3'600'000); }, [](Worker& w) { w.wake(); },
         true},
        {"waitForWake times out without a wake",
         [](Worker& w, std::mutex&) { return w.waitForWake(1); }, nullptr, false},
        {"a short sleep runs out, not stopped",
         [](Worker& w, std::mutex&) { return w.sleepFor(1); }, nullptr, true},
        {"the destructor's stop wakes the body",
         [](Worker& w, std::mutex&) { return w.waitForWake(); }, nullptr, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        Flag waiting;
        std::promise<bool> result;
        auto worker = std::make_unique<Worker>();
        EXPECT_TRUE(worker->ended());
        Worker* w = worker.get();  // the body must not read the pointer the teardown resets
        worker->start("case", [&, w] {
            waiting.raise();
            result.set_value(c.wait(*w, m));
        });
        EXPECT_TRUE(worker->running());
        ASSERT_TRUE(waiting.await());
        auto got = result.get_future();
        if (c.act) {
            // Whether the body has reached its wait or not, the act must end it.
            c.act(*worker);
        }
        if (!c.teardownEnds) {
            ASSERT_EQ(got.wait_for(kHang), std::future_status::ready) << "the wait hangs";
        }
        returnsInTime([&] { worker.reset(); }, "teardown");
        ASSERT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(got.get(), c.expected);
    }
}

TEST(Worker, AWakeBeforeTheWaitIsKeptOnce) {
    Worker w;
    Flag woken;
    std::promise<std::pair<bool, bool>> result;
    w.start("wake-first", [&] {
        // Both wakes land before the first wait: they count as one.
        ASSERT_TRUE(woken.await());
        const bool first = w.waitForWake(-1);
        const bool second = w.waitForWake(1);
        result.set_value({first, second});
    });
    w.wake();
    w.wake();
    woken.raise();
    auto got = result.get_future().get();
    EXPECT_TRUE(got.first);
    EXPECT_FALSE(got.second);
    w.join();
    EXPECT_TRUE(w.ended());
}

TEST(Worker, ConditionWaitSeesTheStateItWaitsFor) {
    Worker w;
    std::mutex m;
    int items = 0;  // guarded by m
    std::promise<int> taken;
    w.start("consumer", [&] {
        int n = 0;
        std::unique_lock lock(m);
        while (w.wait(lock, [&] { return items > 0; })) {
            n += items;
            items = 0;
            if (n == 3) {
                break;
            }
        }
        taken.set_value(n);
    });
    for (int i = 0; i < 3; ++i) {
        {
            std::lock_guard lock(m);
            ++items;
        }
        w.notify();
    }
    EXPECT_EQ(taken.get_future().get(), 3);
    w.stop();
}

TEST(Worker, NamesItsThreadStopsAndStartsAgain) {
    Worker w;
    for (const std::string name : {"first-worker", "a-name-longer-than-fifteen"}) {
        std::promise<std::string> seen;
        w.start(name, [&] {
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            seen.set_value(buffer);
            EXPECT_TRUE(w.isCurrentThread());
            while (!w.stopRequested()) {
                w.waitForWake();
            }
        });
        EXPECT_EQ(seen.get_future().get(), name.substr(0, 15));
        EXPECT_FALSE(w.isCurrentThread());
        EXPECT_FALSE(w.stopRequested());
        returnsInTime([&] { w.stop(); }, "stop");
        EXPECT_TRUE(w.ended());
        EXPECT_TRUE(w.stopRequested());
    }
}

TEST(Worker, StopFromItsOwnBodyDoesNotJoinItself) {
    Worker w;
    w.start("self-stop", [&] { w.stop(); });
    returnsInTime([&] { w.join(); }, "join");
    EXPECT_TRUE(w.ended());
}

// Records each tick's due time and lets the test wait for a count.
class TickLog {
  public:
    void add(std::int64_t due) {
        {
            std::lock_guard lock(mutex_);
            due_.push_back(due);
        }
        cv_.notify_all();
    }
    std::vector<std::int64_t> awaitCount(std::size_t n) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, kHang, [&] { return due_.size() >= n; });
        return due_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::int64_t> due_;
};

TEST(PeriodicTimer, FixedGridOnTheManualClock) {
    struct Step {
        std::int64_t advanceMs;
        std::vector<std::int64_t> due;  // ticks this step brings
    };
    ManualClock clock(1000);
    TickLog log;
    PeriodicTimer timer(clock);
    std::vector<std::int64_t> shifts;  // applied from the tick, like a caller aligning turns
    timer.start({"grid", 40, ThreadPriority::kNormal, 2}, [&](std::int64_t due) {
        if (due == 1280) {
            timer.shiftGrid(-10);
        }
        log.add(due);
    });
    const std::vector<Step> steps = {
        {39, {}},             // 1039: not yet due
        {1, {1040}},          // on time
        {50, {1080}},         // 1090: late by 10
        {30, {1120}},         // 1120: previous due + period, not 1090 + period
        {100, {1160, 1200}},  // 1220: two due at one wake-up run back to back
        {60, {1240, 1280}},   // 1280: the shift takes the next one to 1310
        {29, {}},             // 1309
        {1, {1310}},          // 1310
        {40, {1350}},         // the grid then keeps the new phase
        // 2350: a stall of 25 periods: the oldest are dropped, three run
        {1000, {2270, 2310, 2350}},
        {40, {2390}},
    };
    std::vector<std::int64_t> expected;
    for (const Step& s : steps) {
        clock.advance(s.advanceMs);
        expected.insert(expected.end(), s.due.begin(), s.due.end());
        EXPECT_EQ(log.awaitCount(expected.size()), expected) << "at " << clock.nowMs();
    }
    timer.stop();
    EXPECT_EQ(log.awaitCount(expected.size()), expected);
    EXPECT_EQ(timer.ticks(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(timer.dropped(), 22);
}

TEST(PeriodicTimer, CatchUpLimitCases) {
    struct Case {
        int maxCatchUp;
        std::vector<std::int64_t> due;  // after a jump from 0 to 100 with a period of 10
        std::int64_t dropped;
    };
    const std::vector<Case> cases = {
        {0, {100}, 9},
        {2, {80, 90, 100}, 7},
        {20, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCatchUp);
        ManualClock clock(0);
        TickLog log;
        PeriodicTimer timer(clock);
        timer.start({"catch-up", 10, ThreadPriority::kNormal, c.maxCatchUp},
                    [&](std::int64_t due) { log.add(due); });
        clock.advance(100);
        EXPECT_EQ(log.awaitCount(c.due.size()), c.due);
        timer.stop();
        EXPECT_EQ(timer.dropped(), c.dropped);
    }
}

TEST(PeriodicTimer, RateGridAndFirstTickCases) {
    struct Case {
        const char* name;
        PeriodicTimer::Options options;
        std::int64_t advanceMs;  // from 0, in one step (no tick is dropped)
        std::vector<std::int64_t> firstDue;
        std::size_t count;
        std::int64_t lastDue;
    };
    const std::vector<Case> cases = {
        // 33333 us: the 30th tick falls on 999.99 ms, due at 1000; 33 ms would drift to 990
        {"30 a second",
         {"rate", 0, ThreadPriority::kNormal, 1000, 30},
         1000,
         {34, 67, 100},
         30,
         1000},
        {"30 a second, not yet the 30th",
         {"rate", 0, ThreadPriority::kNormal, 1000, 30},
         999,
         {34, 67, 100},
         29,
         967},
        {"a tick at start",
         {"first", 40, ThreadPriority::kNormal, 1000, 0, true},
         80,
         {0, 40, 80},
         3,
         80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock(0);
        TickLog log;
        PeriodicTimer timer(clock);
        timer.start(c.options, [&](std::int64_t due) { log.add(due); });
        clock.advance(c.advanceMs);
        const auto due = log.awaitCount(c.count);
        timer.stop();
        ASSERT_EQ(due.size(), c.count);
        EXPECT_EQ(std::vector<std::int64_t>(due.begin(), due.begin() + 3), c.firstDue);
        EXPECT_EQ(due.back(), c.lastDue);
        EXPECT_EQ(timer.dropped(), 0);
    }
}

TEST(PeriodicTimer, StopWakesAWaitingTimerAndATickMayStopIt) {
    ManualClock clock(0);
    PeriodicTimer idle(clock);
    idle.start({"idle", 3'600'000},
               [](std::int64_t) { ADD_FAILURE() << "the clock never got there"; });
    EXPECT_TRUE(idle.running());
    returnsInTime([&] { idle.stop(); }, "stop of a waiting timer");
    EXPECT_FALSE(idle.running());

    PeriodicTimer self(clock);
    TickLog log;
    self.start({"self", 5}, [&](std::int64_t due) {
        self.stop();
        log.add(due);
    });
    clock.advance(5);
    EXPECT_EQ(log.awaitCount(1), std::vector<std::int64_t>{5});
    clock.advance(50);
    returnsInTime([&] { self.stop(); }, "stop after a tick stopped it");
    EXPECT_EQ(self.ticks(), 1);
}

TEST(PeriodicTimer, NeverTicksBeforeItsDueTimeOnTheSteadyClock) {
    PeriodicTimer timer(steadyClock());
    TickLog log;
    std::mutex m;
    std::vector<std::int64_t> early;  // guarded by m
    timer.start({"steady", 2, ThreadPriority::kNormal, 1000}, [&](std::int64_t due) {
        const std::int64_t now = steadyClock().nowMs();
        if (now < due) {
            std::lock_guard lock(m);
            early.push_back(due - now);
        }
        log.add(due);
    });
    const auto due = log.awaitCount(5);
    timer.stop();
    ASSERT_GE(due.size(), 5u);
    for (std::size_t i = 1; i < due.size(); ++i) {
        EXPECT_EQ(due[i] - due[i - 1], 2);
    }
    std::lock_guard lock(m);
    EXPECT_TRUE(early.empty()) << early.size() << " early ticks";
}

TEST(PeriodicTimer, RefusesAPeriodOfZero) {
    ManualClock clock;
    PeriodicTimer timer(clock);
    EXPECT_THROW(timer.start({"zero", 0}, [](std::int64_t) {}), std::invalid_argument);
    EXPECT_FALSE(timer.running());
}

}  // namespace
}  // namespace parla::platform::test
