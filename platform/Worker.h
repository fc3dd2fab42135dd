// The one worker thread type: a std::jthread with its stop token, a wake-up,
// a name for the debugger and, as an option, the real-time priority.
//
// The body runs on the new thread and returns when stopRequested() is true.
// It waits only through the worker (waitForWake, sleepFor, wait, waitFor), so
// that requestStop() wakes it at once. stop() and the destructor request the
// stop and join: teardown never sleeps and polls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace parla::platform {

enum class ThreadPriority { kNormal, kTimeCritical };

class Worker {
  public:
    using Body = std::function<void()>;

    Worker() = default;
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs body on a new thread named `name` (at most 15 characters are kept).
    // A worker that has ended may be started again (a running one is stopped
    // and joined first). Throws
    // std::system_error when no thread can be made.
    void start(std::string name, Body body, ThreadPriority priority = ThreadPriority::kNormal);

    // Asks the body to return and wakes it if it waits; any thread, any number of times.
    void requestStop();
    // Waits for the body to return (no-op when not running or on the worker's own thread).
    void join();
    // requestStop() then join().
    void stop();

    bool stopRequested() const { return token_.stop_requested(); }
    std::stop_token stopToken() const { return token_; }
    // True between start() and the end of the body.
    bool running() const { return running_.load(std::memory_order_acquire); }
    // True when never started or when the body has returned.
    bool ended() const { return !running(); }
    // True on the worker's own thread.
    bool isCurrentThread() const;

    // Any thread: wakes the body from waitForWake()/sleepFor(), or marks the
    // next such wait as woken when the body is busy (wake-ups do not queue).
    void wake();

    // For the body. Each returns early when a stop is requested.
    // Waits for wake() (timeoutMs < 0: no limit); true when woken, false on
    // stop or timeout. The wake-up is consumed.
    bool waitForWake(std::int64_t timeoutMs = -1);
    // Sleeps for ms unless stopped; a wake() ends the sleep early. False when stopped.
    bool sleepFor(std::int64_t ms);
    // Condition waits on the caller's mutex; notify() wakes them. They return
    // pred(): false means the wait ended by stop (or timeout) with pred still false.
    template <class Lock, class Pred>
    bool wait(Lock& lock, Pred pred) {
        return cv_.wait(lock, token_, std::move(pred));
    }
    template <class Lock, class Pred>
    bool waitFor(Lock& lock, std::int64_t ms, Pred pred) {
        return cv_.wait_for(lock, token_, std::chrono::milliseconds(ms), std::move(pred));
    }
    void notify() { cv_.notify_all(); }

  private:
    std::jthread thread_;
    std::stop_token token_;  // the jthread's token; set before the body starts
    std::atomic<bool> running_{false};
    std::atomic<bool> started_{false};  // the gate: thread_ and token_ are set
    std::condition_variable_any cv_;
    std::mutex wakeMutex_;
    bool woken_ = false;  // guarded by wakeMutex_
};

}  // namespace parla::platform
