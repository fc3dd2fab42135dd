// The session's own sound: the microphone (wave-in), the Speex encoder, the
// single wave-out, the 40 ms timer and the PlaybackThread that mixes the
// speaker slots. One per session, created only when audio and audio sending
// are both enabled.
//
// Threads: start()/stop() on the session thread and the teardown; the
// capture callback on the media library's capture thread (or the tool feed's
// thread); the timer thread; the PlaybackThread. The send hook and the jitter
// set are connected by the ControlReceiver thread. Callbacks check the started
// flag under callbackMutex_, so none runs into a stopped engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/MessageTarget.h"
#include "platform/PeriodicTimer.h"
#include "platform/Worker.h"
#include "viewlib/audio/AudioBlock.h"
#include "viewlib/session/SessionSettings.h"

namespace parla::viewlib {

class SpeakerJitterSet;

// Stamps of the captured blocks on a 40 ms grid.
class CaptureGrid {
  public:
    static constexpr std::int64_t kToleranceMs = 120;
    // The expected time of the block arriving at now; nothing when the block
    // is early by more than the tolerance (dropped).
    std::optional<std::int64_t> stamp(std::int64_t now);
    void reset() { started_ = false; }

  private:
    bool started_ = false;
    std::int64_t grid_ = 0;
};

// Send hook: data null asks for the current slot only; returns the slot (0: not on mic).
using AudioSendHook = int (*)(void* context, const std::uint8_t* data, int length,
                              std::uint32_t timestamp);
// Receives every block the engine plays (or would play), on the PlaybackThread.
using AudioPlayoutTap = std::function<void(const std::int16_t* pcm, int bytes)>;

struct AudioEngineOptions {
    bool openDevices = true;       // false: no capture device, no wave-out (tests, tool feed)
    bool externalCapture = false;  // capture blocks come from feed(), not the input device
    bool runTimer = true;          // false: tests drive playbackTurn() themselves
    AudioPlayoutTap tap;
    int codecType = 3;  // Speex; tests give an unknown type to see the encoder fail
};

class AudioEngine {
  public:
    static constexpr int kTimerMs = 40;
    static constexpr int kPlaybackWaitMs = 100;
    static constexpr int kEncodeCapacity = 10000;
    static constexpr int kWaveOutBuffers = 4;

    // levels: the session thread's queue. settings: the process-wide record
    // (the codec-failure rule switches its audio send and play off).
    AudioEngine(SessionSettings& settings, const platform::Clock& clock,
                platform::MessageTarget* levels, AudioEngineOptions options = {});
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Engine start with the input device index (from the registry).
    void start(int deviceIndex);
    void stop();
    bool started() const { return started_.load(); }
    bool captureOk() const { return captureOk_.load(); }
    bool playbackOk() const { return playbackOk_.load(); }
    bool encoderReady() const { return codec_ != nullptr; }

    // Connected when MSG_SESSION_INFO arrives; disconnected before teardown.
    void connect(AudioSendHook hook, void* context, SpeakerJitterSet* speakers);
    void disconnect() { connect(nullptr, nullptr, nullptr); }

    // The capture callback's body: one 2560-byte block.
    void onCaptureBlock(const void* pcm, int bytes);
    // A block from the tool feed (external capture); false when not running.
    bool feed(const void* pcm, int bytes);
    // One turn of the PlaybackThread (after the 40 ms event).
    void playbackTurn();

    std::uint64_t blocksCaptured() const { return blocks_.load(); }
    std::uint64_t blocksDropped() const { return dropped_.load(); }
    std::uint64_t blocksEncoded() const { return encoded_.load(); }
    std::uint64_t blocksPlayed() const { return played_.load(); }
    // Blocks the wave-out refused (no free buffer).
    std::uint64_t blocksRefused() const { return refused_.load(); }
    // The wave-out's underruns and blocks cut above its play-out ceiling
    // (0 while it is not open).
    int deviceUnderruns() const;
    int deviceCuts() const;
    std::int64_t startTick() const { return startMs_.load(); }
    // The timestamp given to the send hook for the last sent block.
    std::uint32_t lastTimestamp() const { return lastTimestamp_.load(); }

    // The input device index stored for the library ("DeviceIdx", created as 0).
    static int storedDeviceIndex();

  private:
    static void captureCallback(double seconds, const void* pcm, std::int32_t bytes, void* user);
    void handleBlock(const void* pcm, int bytes);
    void errorBox(const char* chinese, const char* english);
    void timerTick();
    void playbackLoop();
    void releaseEncoder();

    SessionSettings& settings_;
    const platform::Clock& clock_;
    platform::MessageTarget* levels_;
    const AudioEngineOptions options_;
    bool english_ = false;

    void* capture_ = nullptr;  // owned by the thread calling start()/stop()
    void* waveOut_ = nullptr;
    void* codec_ = nullptr;
    std::atomic<bool> waveOutOpen_{false};
    std::atomic<bool> captureOk_{false};
    std::atomic<bool> playbackOk_{false};
    std::atomic<bool> started_{false};
    std::atomic<int> mode_{0};

    // Capture thread state, guarded by callbackMutex_.
    std::mutex callbackMutex_;
    bool accepting_ = false;
    CaptureGrid grid_;
    std::uint64_t counter_ = 0;
    std::atomic<std::int64_t> startMs_{0};

    std::atomic<AudioSendHook> hook_{nullptr};
    std::atomic<void*> hookContext_{nullptr};
    std::atomic<SpeakerJitterSet*> speakers_{nullptr};
    std::mutex connectMutex_;  // hook and context change together

    // The 40 ms grid paces the wave-out in real time, so it runs on the steady
    // clock; each tick wakes the PlaybackThread (its wake-up is the auto-reset event).
    platform::PeriodicTimer timer_{platform::steadyClock()};
    platform::Worker playback_;
    std::array<std::int16_t, kAudioBlockSamples> mixBuffer_{};  // PlaybackThread only

    std::atomic<std::uint64_t> blocks_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> encoded_{0};
    std::atomic<std::uint64_t> played_{0};
    std::atomic<std::uint64_t> refused_{0};
    // Ms the next 40 ms tick comes earlier (> 0) or later; set by the turns.
    std::atomic<int> turnShiftMs_{0};
    std::atomic<std::uint32_t> lastTimestamp_{0};
};

}  // namespace parla::viewlib
