#include "media/core/MediaWorkerThread.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace osmo {

MediaWorkerThread::~MediaWorkerThread() {
    std::lock_guard lock(startStopLock_);
    if (thread_.joinable()) {
        stopRequest_.store(true, std::memory_order_release);
        thread_.join();
    }
}

int MediaWorkerThread::ThreadStep() {
    platform::sleepMs(10);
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
    if (thread_.joinable()) {
        if (!finished_.load(std::memory_order_acquire)) {
            return 0;  // an earlier thread that timed out has not ended yet
        }
        thread_.join();
    }
    if (PreStart() == 0) {
        return 0;
    }
    stopRequest_.store(false, std::memory_order_release);
    platform::Message stale;
    while (messages_.peek(stale)) {
    }
    finished_.store(false, std::memory_order_release);
    try {
        thread_ = std::thread([this, priority] { body(priority); });
    } catch (...) {
        finished_.store(true, std::memory_order_release);
        return 0;
    }
    while (!isRunning()) {
        platform::sleepMs(10);
        timeoutMs -= 10;
        if (timeoutMs < 0) {
            return -2;
        }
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
    stopRequest_.store(true, std::memory_order_release);
    while (isRunning()) {
        platform::sleepMs(10);
        timeoutMs -= 10;
        if (timeoutMs < 0) {
            return -2;
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
    OnStopped();
    return 1;
}

void MediaWorkerThread::body(int priority) {
    if (threadEntryHook_) {
        threadEntryHook_();
    }
    platform::setCurrentThreadName("osmo-worker");
    if (priority == kPriorityTimeCritical) {
        platform::setCurrentThreadTimeCritical();
    }
    running_.store(true, std::memory_order_release);
    ThreadBegin();
    bool requested = stopRequested();
    while (!requested) {
        if (ThreadStep() == 0) {
            break;
        }
        requested = stopRequested();
    }
    while (!stopRequested()) {
        platform::sleepMs(10);
    }
    ThreadEnd();
    finished_.store(true, std::memory_order_release);
    running_.store(false, std::memory_order_release);
}

}  // namespace osmo
