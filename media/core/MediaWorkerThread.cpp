/*
 * Runs a subclass's ThreadStep over and over on a worker thread, with Start and Stop waiting for
 * running_ to change. Start calls PreStart, empties the message queue, launches body and, once
 * body reports itself running, calls OnStarted. Stop calls RequestStop, sets the thread's own stop
 * request, waits for body to finish, joins and calls OnStopped.
 */
#include "media/core/MediaWorkerThread.h"

#include <chrono>
#include <system_error>

namespace parla::media {

MediaWorkerThread::~MediaWorkerThread() {
    std::lock_guard lock(startStopLock_);
    thread_.stop();
}

int MediaWorkerThread::ThreadStep() {
    thread_.sleepFor(10);
    return 1;
}

int MediaWorkerThread::postQuit() {
    messages_.post(kWmQuit, 0, 0);
    return 1;
}

int MediaWorkerThread::Start(int priority, int timeoutMs) {
    std::lock_guard lock(startStopLock_);
    if (isRunning()) {
        return 2;
    }
    if (!thread_.ended()) {
        return 0;  // an earlier thread that timed out has not ended yet
    }
    if (PreStart() == 0) {
        return 0;
    }
    // A message left from an earlier run, such as a kWmQuit, would otherwise reach the new thread.
    platform::Message stale;
    while (messages_.peek(stale)) {
    }
    try {
        thread_.start(
            "osmo-worker", [this] { body(); },
            priority == kPriorityTimeCritical ? platform::ThreadPriority::kTimeCritical
                                              : platform::ThreadPriority::kNormal);
    } catch (const std::system_error&) {
        return 0;
    }
    if (!awaitRunning(true, timeoutMs)) {
        return -2;
    }
    return OnStarted();
}

int MediaWorkerThread::Stop(int timeoutMs) {
    std::lock_guard lock(startStopLock_);
    if (!isRunning()) {
        return 2;
    }
    if (RequestStop() == 0) {
        return 0;
    }
    thread_.requestStop();
    // A time-out returns without joining, so OnStopped is not called, and Start refuses until the
    // old thread has ended.
    if (!awaitRunning(false, timeoutMs)) {
        return -2;
    }
    thread_.join();
    OnStopped();
    return 1;
}

void MediaWorkerThread::setRunning(bool running) {
    {
        // Storing under the mutex keeps the change from falling between a waiter's check and its
        // sleep, where the notification would be lost.
        std::lock_guard lock(runningMutex_);
        running_.store(running, std::memory_order_release);
    }
    runningCv_.notify_all();
}

bool MediaWorkerThread::awaitRunning(bool running, int timeoutMs) {
    std::unique_lock lock(runningMutex_);
    return runningCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs),
                               [&] { return isRunning() == running; });
}

void MediaWorkerThread::body() {
    if (threadEntryHook_) {
        threadEntryHook_();
    }
    setRunning(true);
    ThreadBegin();
    bool requested = stopRequested();
    while (!requested) {
        if (ThreadStep() == 0) {
            break;
        }
        requested = stopRequested();
    }
    // A loop that left by itself idles until the stop arrives.
    while (!thread_.stopRequested()) {
        thread_.waitForWake();
    }
    // ThreadEnd comes before the flag is cleared, so Stop's wait covers it.
    ThreadEnd();
    setRunning(false);
}

}  // namespace parla::media
