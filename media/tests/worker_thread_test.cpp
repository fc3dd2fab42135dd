/*
 * Runs a real worker thread and the library's exported functions and checks the integers they
 * return. A probe subclass overrides the worker's hooks: plain fields choose their results, atomic
 * counters record the calls, and two gates under one mutex hold the thread at its entry or its
 * end. A test sets fields and gates first, then calls Start or Stop, and polls where the thread
 * changes state after the call has returned. The library tests change settings that belong to no
 * handle, so they set them back to null before they finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "media/Osmo.h"
#include "media/core/MediaWorkerThread.h"
#include "platform/Clock.h"

namespace parla::media::test {

namespace {

using media::MediaWorkerThread;

// A worker whose hooks count their calls; gates let a test hold the thread
// before it reports itself running or before it ends.
class ProbeWorker : public MediaWorkerThread {
  public:
    // The gates open first, since Stop would otherwise wait out its time-out on a thread held in
    // waitGate. The stop has to happen here and not in the base destructor: by then the overridden
    // hooks, the mutex and the gates they use are gone.
    ~ProbeWorker() override {
        openGates();
        Stop(kTimeoutMs);
    }

    // Call this before Start, because the flag and the hook are written without the mutex. The
    // hook stays installed afterwards and passes straight through while the gate is open.
    void holdEntry() {
        entryHeld_ = true;
        threadEntryHook_ = [this] { waitGate(entryHeld_); };
    }
    void holdEnd() { endHeld_ = true; }
    // Clearing the flags under the mutex keeps a waiter from missing the wake-up between its check
    // and its sleep. Both gates stay open for later runs until a hold call closes one again.
    void openGates() {
        std::lock_guard lock(mutex_);
        entryHeld_ = false;
        endHeld_ = false;
        cv_.notify_all();
    }

    int preStartResult = 1;
    int onStartedResult = 1;
    int requestStopResult = 1;
    int stepsBeforeLeaving = -1;  // negative: never leave on its own
    std::atomic<int> begins{0}, steps{0}, ends{0}, stopped{0};

  protected:
    int PreStart() override { return preStartResult; }
    int OnStarted() override { return onStartedResult; }
    int RequestStop() override { return requestStopResult; }
    void OnStopped() override { ++stopped; }
    void ThreadBegin() override { ++begins; }
    // With stepsBeforeLeaving at 3, steps 1 and 2 go on to the base class and step 3 returns 0,
    // which ends the loop.
    int ThreadStep() override {
        const int n = ++steps;
        if (stepsBeforeLeaving >= 0 && n >= stepsBeforeLeaving) {
            return 0;
        }
        return MediaWorkerThread::ThreadStep();
    }
    void ThreadEnd() override {
        waitGate(endHeld_);
        ++ends;
    }

  private:
    // Takes the flag by reference so that the predicate reads its current value at each wake-up; a
    // copy would stay held for good.
    void waitGate(bool& held) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !held; });
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool entryHeld_ = false;  // guarded by mutex_
    bool endHeld_ = false;    // guarded by mutex_
};

// Polls every 5 ms for up to 10 seconds and returns false at the deadline, so a hung thread fails
// the test instead of blocking it.
bool waitFor(const std::function<bool()>& done) {
    const auto deadline = platform::steadyClock().nowMs() + 10000;
    while (!done()) {
        if (platform::steadyClock().nowMs() > deadline) {
            return false;
        }
        platform::sleepMs(5);
    }
    return true;
}

TEST(MediaWorkerThread, StartAndStopReportTheirOutcome) {
    ProbeWorker w;
    EXPECT_EQ(w.Stop(1000), 2) << "stopping a stopped worker";
    EXPECT_EQ(w.Start(MediaWorkerThread::kPriorityNormal, 1000), 1);
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(w.Start(MediaWorkerThread::kPriorityNormal, 1000), 2) << "already running";
    EXPECT_TRUE(w.isRunning());
    EXPECT_EQ(w.Stop(1000), 1);
    EXPECT_FALSE(w.isRunning());
    EXPECT_EQ(w.begins.load(), 1);
    EXPECT_EQ(w.ends.load(), 1);
    EXPECT_EQ(w.stopped.load(), 1);
    EXPECT_EQ(w.Stop(1000), 2);
    // A stopped worker starts again with a new thread.
    EXPECT_EQ(w.Start(MediaWorkerThread::kPriorityTimeCritical, 1000), 1);
    EXPECT_EQ(w.Stop(1000), 1);
    // The counters run on across restarts: one begin from each of the two threads.
    EXPECT_EQ(w.begins.load(), 2);
}

TEST(MediaWorkerThread, HookResultsDecideStartAndStop) {
    ProbeWorker refused;
    refused.preStartResult = 0;
    EXPECT_EQ(refused.Start(0, 1000), 0);
    EXPECT_FALSE(refused.isRunning());
    // A zero from PreStart refuses the start before the thread reaches ThreadBegin.
    EXPECT_EQ(refused.begins.load(), 0);

    ProbeWorker started;
    started.onStartedResult = -1;  // e.g. the device did not open
    EXPECT_EQ(started.Start(0, 1000), -1);
    EXPECT_TRUE(started.isRunning()) << "the caller stops it after a failed start";
    started.requestStopResult = 0;
    EXPECT_EQ(started.Stop(1000), 0);
    EXPECT_TRUE(started.isRunning());
    // Without this the next Stop, and the one in the destructor, would be refused again and leave
    // the thread running.
    started.requestStopResult = 1;
    EXPECT_EQ(started.Stop(1000), 1);
}

TEST(MediaWorkerThread, TimesOutWhenTheThreadDoesNotReport) {
    ProbeWorker w;
    w.holdEntry();
    EXPECT_EQ(w.Start(0, 30), -2);
    w.openGates();
    // The timed-out Start did not cancel the thread: once the gate opens it reports itself
    // running, so the next Start finds it already up.
    ASSERT_TRUE(waitFor([&] { return w.isRunning(); }));
    EXPECT_EQ(w.Start(0, 30), 2);

    w.holdEnd();
    EXPECT_EQ(w.Stop(30), -2) << "ThreadEnd is held, the thread still runs";
    EXPECT_TRUE(w.isRunning());
    w.openGates();
    // The stop request made before the time-out still holds, so the thread ends without a second
    // Stop.
    ASSERT_TRUE(waitFor([&] { return !w.isRunning(); }));
    EXPECT_EQ(w.Stop(1000), 2);
    EXPECT_EQ(w.Start(0, 1000), 1) << "the worker is reusable after both time-outs";
    EXPECT_EQ(w.Stop(1000), 1);
}

TEST(MediaWorkerThread, LoopThatEndsByItselfIdlesUntilStopped) {
    ProbeWorker w;
    w.stepsBeforeLeaving = 3;
    ASSERT_EQ(w.Start(0, 1000), 1);
    ASSERT_TRUE(waitFor([&] { return w.steps.load() >= 3; }));
    // Leaves time for a wrong fourth step to show before the count is checked.
    platform::sleepMs(30);
    EXPECT_EQ(w.steps.load(), 3) << "no step after a zero result";
    EXPECT_TRUE(w.isRunning()) << "idles until a stop arrives";
    EXPECT_EQ(w.ends.load(), 0);
    EXPECT_EQ(w.Stop(1000), 1);
    EXPECT_EQ(w.ends.load(), 1);
}

TEST(OsmoLibrary, LibraryExportsAndDestroyAcceptNull) {
    EXPECT_EQ(InitializeOsmoLib(), 1);
    EXPECT_EQ(OsmoGetDxVersion(0, 0, 0), 1);
    EXPECT_EQ(DeleteOsmoLib(), 1);
    // The braced list compiles because these functions share one signature.
    for (auto destroy : {OsmoDestroyAudio, OsmoDestroyAudioCodec, OsmoDestroyAudioProcessor,
                         OsmoDestroyDSOut, OsmoDestroyDuplexDirectsound, OsmoDestroySJitter,
                         OsmoDestroySingleWaveOut, OsmoDestroyWaveOut}) {
        EXPECT_EQ(destroy(nullptr), 1);
    }
    EXPECT_EQ(OsmoSetSetting("NoSuchKey", "x"), 0);
    EXPECT_EQ(OsmoSetSetting(nullptr, "x"), 0);
    EXPECT_EQ(OsmoSetSetting("DSOutLogPath", nullptr), 1);
}

TEST(OsmoLibrary, NumberSettingsTakeOnlyWholeNumbersInTheirRange) {
    struct Case {
        const char* key;
        const char* value;
        int32_t taken;
    } cases[] = {
        {"PlayoutCeilingMs", "0", 1},
        {"PlayoutCeilingMs", "10000", 1},
        {"PlayoutCeilingMs", "10001", 0},
        {"PlayoutCeilingMs", "-1", 0},
        {"PlayoutCeilingMs", "50ms", 0},
        {"PlayoutCeilingMs", "", 0},
        {"PlayoutTargetMs", "0", 1},
        {"PlayoutTargetMs", "10001", 0},
        {"JitterMarginMs", "0", 1},
        {"JitterMarginMs", "1000", 1},
        {"JitterMarginMs", "1001", 0},
        {"JitterMarginMs", "x", 0},
        // 0 % would divide by zero in the jitter buffer: refused.
        {"JitterMaxLateRate", "0", 0},
        {"JitterMaxLateRate", "1", 1},
        {"JitterMaxLateRate", "100", 1},
        {"JitterMaxLateRate", "101", 0},
        {"JitterMaxLateRate", "4.5", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OsmoSetSetting(c.key, c.value), c.taken) << c.key << "=" << c.value;
        // The null value also succeeds after a refused one, and it keeps one case's value from
        // reaching the next.
        EXPECT_EQ(OsmoSetSetting(c.key, nullptr), 1) << "back to the default";
    }
}

}  // namespace

namespace {

TEST(OsmoLibrary, DeviceConfigStartsTheVolumeProgramFromTheSetting) {
    OsmoHandle a = OsmoCreateAudio();
    EXPECT_EQ(OsmoAudioDeviceConfig(nullptr, 0), 0);
    ASSERT_EQ(OsmoSetSetting("VolumeControlProgram", "parla-no-such-mixer --tab=4"), 1);
    EXPECT_EQ(OsmoAudioDeviceConfig(a, 0), 1) << "a missing program fails silently";
    ASSERT_EQ(OsmoSetSetting("VolumeControlProgram", "true"), 1);
    EXPECT_EQ(OsmoAudioDeviceConfig(a, 0), 1);
    EXPECT_EQ(OsmoSetSetting("VolumeControlProgram", nullptr), 1);
    OsmoDestroyAudio(a);
}

}  // namespace

}  // namespace parla::media::test
