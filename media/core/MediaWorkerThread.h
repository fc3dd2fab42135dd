// A device object that owns one worker thread: Start creates it and waits
// until it runs, Stop asks it to leave its loop and waits until it has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "media/core/OsmoObject.h"
#include "platform/MessageTarget.h"
#include "platform/Worker.h"

namespace parla::media {

// Thread messages of the wave devices.
constexpr std::uint32_t kWmQuit = 0x0012;
constexpr std::uint32_t kMmWomDone = 0x3BD;
constexpr std::uint32_t kMmWimData = 0x3C0;

class MediaWorkerThread : public OsmoObject {
  public:
    static constexpr int kPriorityNormal = 0;
    static constexpr int kPriorityTimeCritical = 15;
    static constexpr int kTimeoutMs = 5000;

    MediaWorkerThread() = default;
    // Subclasses stop the thread in their own destructor; this one only
    // collects a thread that has already left.
    ~MediaWorkerThread() override;

    // 1 (or OnStarted's result) running; 2 already running; 0 PreStart refused
    // or no thread; -2 the thread did not report within timeoutMs.
    int Start(int priority, int timeoutMs);
    // 1 stopped; 2 was not running; 0 RequestStop refused; -2 time-out.
    int Stop(int timeoutMs);

    bool isRunning() const { return running_.load(std::memory_order_acquire); }

  protected:
    virtual int PreStart() { return 1; }
    virtual int OnStarted() { return 1; }
    virtual int RequestStop() { return 1; }
    virtual void OnStopped() {}
    virtual void ThreadBegin() {}
    virtual int ThreadStep();
    virtual void ThreadEnd() {}

    bool stopRequested() const { return thread_.stopRequested(); }
    // The worker thread's message queue: what wave devices and callers post to.
    platform::ThreadMessageQueue& messages() { return messages_; }
    // Posts WM_QUIT to the worker thread; what the device subclasses' RequestStop does.
    int postQuit();

    // Runs on the new thread before it reports itself running (tests hold it here).
    std::function<void()> threadEntryHook_;

  private:
    void body();
    void setRunning(bool running);
    // Waits up to timeoutMs for isRunning() to become `running`.
    bool awaitRunning(bool running, int timeoutMs);

    std::mutex startStopLock_;  // serialises Start and Stop
    platform::Worker thread_;   // started and stopped under startStopLock_
    std::atomic<bool> running_{false};
    std::mutex runningMutex_;  // orders running_ changes against awaitRunning
    std::condition_variable runningCv_;
    platform::ThreadMessageQueue messages_;
};

}  // namespace parla::media
