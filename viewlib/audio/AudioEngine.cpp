/*
 * Moves a session's sound both ways in 40 ms blocks. Captured blocks come from a device callback
 * or from feed(); both end in onCaptureBlock, and handleBlock then posts a level, stamps the block
 * on a time grid, encodes it and passes it to the connected hook. Playback has its own thread:
 * timerTick wakes it, and playbackTurn mixes the speakers, plays the result and hands it to the
 * tap. callbackMutex_ serialises captured blocks against stop() and the release of the encoder;
 * connectMutex_ is taken inside it and keeps the hook and its context together.
 */
#include "viewlib/audio/AudioEngine.h"

#include <algorithm>
#include <cstdio>

#include "media/Osmo.h"
#include "platform/Debug.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "viewlib/ClarvoLib.h"
#include "viewlib/audio/LatencyTrace.h"
#include "viewlib/audio/SpeakerJitterSet.h"

namespace parla::viewlib {

namespace {

constexpr unsigned kSystemModal = 0x1000;
constexpr int kCodedAvgBytes = 5275;

WAVEFORMATEX pcmFormat() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = kAudioChannels;
    f.nSamplesPerSec = kAudioRate;
    f.wBitsPerSample = 16;
    // One frame is two 16-bit samples, 4 bytes, so a 2560-byte block holds 640 frames, which is 40
    // ms at 16000 per second.
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = kAudioRate * 4;
    f.cbSize = 0;
    return f;
}

}  // namespace

// Turns uneven arrivals into even timestamps. After a stamp of 1000, a block arriving within
// kToleranceMs of 1040 is stamped 1040; a later one restarts the grid at its own arrival; an
// earlier one is dropped with the grid unchanged, so the next block is measured against 1040
// again.
std::optional<std::int64_t> CaptureGrid::stamp(std::int64_t now) {
    if (!started_) {
        started_ = true;
        grid_ = now;
        return now;
    }
    const std::int64_t expected = grid_ + kAudioBlockMs;
    if (now < expected - kToleranceMs) {
        return std::nullopt;  // capture runs ahead: the block is dropped
    }
    if (now > expected + kToleranceMs) {
        grid_ = now;  // late: the grid starts again at the arrival
        return now;
    }
    grid_ = expected;
    return expected;
}

AudioEngine::AudioEngine(SessionSettings& settings, const platform::Clock& clock,
                         platform::MessageTarget* levels, AudioEngineOptions options)
    : settings_(settings), clock_(clock), levels_(levels), options_(std::move(options)) {}

AudioEngine::~AudioEngine() {
    stop();
}

int AudioEngine::storedDeviceIndex() {
    static constexpr const char* kKey = "SYSTEM\\CLARVO\\AUDIOPARAM";
    const auto v = platform::Registry::readDword(kKey, "DeviceIdx");
    if (v) {
        return static_cast<int>(*v);
    }
    platform::Registry::writeDword(kKey, "DeviceIdx", 0);
    return 0;
}

void AudioEngine::errorBox(const char* chinese, const char* english) {
    if (english_) {
        platform::showMessageBox(english, "Error",
                                 platform::kMbOk | platform::kMbIconError | kSystemModal);
    } else {
        platform::showMessageBox(chinese, "错误提示",
                                 platform::kMbOk | platform::kMbIconError | kSystemModal);
    }
}

void AudioEngine::start(int deviceIndex) {
    if (started_.load()) {
        return;
    }
    english_ = settings_.snapshot().language == 1;
    const WAVEFORMATEX format = pcmFormat();
    platform::debugOutput("use waveinout!\n");

    {
        std::lock_guard lock(callbackMutex_);
        accepting_ = true;
        grid_.reset();
        counter_ = 0;
    }
    startMs_.store(clock_.nowMs());

    if (options_.externalCapture) {
        captureOk_.store(true);
    } else if (options_.openDevices) {
        capture_ = OsmoCreateAudio();
        if (OsmoSelectAudioDevice(capture_, deviceIndex) != 1) {
            errorBox("音频输入设备故障或者已被其它应用程序占用！", "Audio input device error!");
        }
        // The this pointer travels as user data and comes back in captureCallback. A failure here
        // only shows a box and clears captureOk_; start() carries on, so playback can work without
        // a microphone.
        const bool running = OsmoAudioStartCapture(capture_, 0, 0, &AudioEngine::captureCallback,
                                                   &format, kAudioBlockBytes, this) == 1;
        if (!running) {
            errorBox("音频输入设备故障或者已被其它应用程序占用！",
                     "Audio input device record error!");
        }
        captureOk_.store(running);
    }

    if (options_.openDevices) {
        waveOut_ = OsmoCreateSingleWaveOut();
        const bool open = OsmoInitializeSingleWaveOut(waveOut_, &format, sizeof format, 0,
                                                      kAudioBlockBytes, kWaveOutBuffers) != 0;
        if (!open) {
            errorBox("音频回放设备故障或者已被其它应用程序占用！", "Audio output device error!");
        }
        waveOutOpen_.store(open);
        playbackOk_.store(open);
    }

    if (options_.runTimer) {
        timer_.start({"audio-timer", kTimerMs, platform::ThreadPriority::kTimeCritical},
                     [this](std::int64_t) { timerTick(); });
        playback_.start(
            "audio-play", [this] { playbackLoop(); }, platform::ThreadPriority::kTimeCritical);
    }
    mode_.store(2);

    codec_ = OsmoCreateAudioCodec(options_.codecType);
    WAVEFORMATEX coded = format;
    coded.nAvgBytesPerSec = kCodedAvgBytes;
    if (codec_ == nullptr ||
        OsmoInitializeAudioCodec(codec_, 1, &format, sizeof format, &coded, sizeof coded) == 0) {
        errorBox("音频编码器初始化失败！", "Audio codec error!");
        // Later sessions of this process run without sending and playing until
        // the application switches both on again.
        settings_.disableAudioSendAndPlay();
        OsmoDestroyAudioCodec(codec_);
        codec_ = nullptr;
    }

    // Read again after the codec step, so that a switch-off made there is seen in this start too.
    const SettingsValues s = settings_.snapshot();
    if (s.audioSend == 0) {
        if (capture_ != nullptr) {
            OsmoAudioStopCapture(capture_);
        }
        {
            std::lock_guard lock(callbackMutex_);
            accepting_ = false;
        }
        captureOk_.store(false);
        releaseEncoder();
    }
    if (s.audioPlay == 0 && waveOut_ != nullptr) {
        // Cleared first so that playbackTurn skips the device. The turns themselves go on: mixing,
        // the tap and played_ continue without it.
        waveOutOpen_.store(false);
        OsmoCloseSingleWaveOut(waveOut_);
    }
    // Block timestamps count from here, so the time spent opening the devices and the codec is
    // left out.
    startMs_.store(clock_.nowMs());
    started_.store(true);
}

void AudioEngine::releaseEncoder() {
    // The lock waits for a block that is being encoded; later blocks find codec_ null and return
    // before encoding.
    std::lock_guard lock(callbackMutex_);
    if (codec_ != nullptr) {
        OsmoDeinitializeAudioCodec(codec_);
        OsmoDestroyAudioCodec(codec_);
        codec_ = nullptr;
    }
}

// The order matters: blocks are shut out before the encoder goes, and the playback thread is
// stopped before the wave-out it uses is destroyed. The pointers are nulled, so a second call,
// such as the one from the destructor, skips them.
void AudioEngine::stop() {
    {
        std::lock_guard lock(callbackMutex_);
        accepting_ = false;  // no callback runs into the engine from here on
    }
    if (capture_ != nullptr) {
        OsmoAudioStopCapture(capture_);
    }
    releaseEncoder();
    playback_.stop();
    waveOutOpen_.store(false);
    if (waveOut_ != nullptr) {
        OsmoCloseSingleWaveOut(waveOut_);
        OsmoDestroySingleWaveOut(waveOut_);
        waveOut_ = nullptr;
    }
    timer_.stop();
    if (capture_ != nullptr) {
        OsmoDestroyAudio(capture_);
        capture_ = nullptr;
    }
    started_.store(false);
}

void AudioEngine::connect(AudioSendHook hook, void* context, SpeakerJitterSet* speakers) {
    // Keeps hook and context a matching pair: handleBlock reads both under the same lock, so it
    // cannot call a new hook with an old context.
    std::lock_guard lock(connectMutex_);
    hook_.store(hook);
    hookContext_.store(context);
    speakers_.store(speakers);
}

void AudioEngine::captureCallback(double, const void* pcm, std::int32_t bytes, void* user) {
    static_cast<AudioEngine*>(user)->onCaptureBlock(pcm, bytes);
}

bool AudioEngine::feed(const void* pcm, int bytes) {
    if (!options_.externalCapture || !started_.load()) {
        return false;
    }
    onCaptureBlock(pcm, bytes);
    return true;
}

void AudioEngine::onCaptureBlock(const void* pcm, int bytes) {
    // Held through the encoding and the hook call, so blocks are handled one at a time and stop()
    // waits for the current one.
    std::lock_guard lock(callbackMutex_);
    if (!accepting_ || pcm == nullptr || bytes != kAudioBlockBytes) {
        return;
    }
    handleBlock(pcm, bytes);
}

void AudioEngine::handleBlock(const void* pcm, int bytes) {
    const auto* samples = static_cast<const std::int16_t*>(pcm);
    blocks_.fetch_add(1);
    // True for the second block and every fourth after it (counter_ 1, 5, 9), which is one level
    // per 160 ms of sound. It comes before the grid, so blocks dropped there count too.
    if (counter_++ % 4 == 1 && levels_ != nullptr) {
        const int level = blockLevel({samples, static_cast<std::size_t>(bytes / 2)});
        levels_->post(WM_SESSION_AUDIO_LEVEL,
                      static_cast<std::uintptr_t>(static_cast<std::intptr_t>(level)), kLevelOwnMic);
    }
    const auto expected = grid_.stamp(clock_.nowMs());
    if (!expected) {
        dropped_.fetch_add(1);
        platform::debugOutput("audio block dropped: capture runs ahead\n");
        return;
    }
    AudioSendHook hook = nullptr;
    void* context = nullptr;
    {
        std::lock_guard lock(connectMutex_);
        hook = hook_.load();
        context = hookContext_.load();
    }
    // A call with null data asks whether a block is wanted; 0 skips the encoding. The grid has
    // already moved on, so timestamps keep their spacing across such pauses.
    if (hook == nullptr || hook(context, nullptr, 0, 0) == 0 || codec_ == nullptr) {
        return;
    }
    const auto timestamp = static_cast<std::uint32_t>(*expected - startMs_.load());
    LatencyTrace::mark(trace::kCapture, timestamp);
    std::array<std::uint8_t, kEncodeCapacity> out;
    std::int32_t length = kEncodeCapacity;
    if (OsmoAudioCodecEncode(codec_, pcm, bytes, out.data(), &length) == 0 || length <= 0) {
        platform::debugOutput("AudioData Encode Error!\n");
        return;
    }
    static std::atomic<bool> first{true};
    if (first.exchange(false)) {
        char text[64];
        std::snprintf(text, sizeof text, "first_audio_in %u\n", platform::tickCount());
        platform::debugOutput(text);
    }
    encoded_.fetch_add(1);
    LatencyTrace::mark(trace::kEncoded, timestamp);
    lastTimestamp_.store(timestamp);
    hook(context, out.data(), length, timestamp);
}

void AudioEngine::timerTick() {
    playback_.wake();
    // The turns follow the arrivals of what they play (TurnAligner).
    const int shift = std::clamp(turnShiftMs_.exchange(0), -kTimerMs / 2, kTimerMs / 2);
    timer_.shiftGrid(-shift);
}

void AudioEngine::playbackLoop() {
    while (!playback_.stopRequested()) {
        // A wait that times out plays nothing; it only lets the loop look at stopRequested again.
        if (playback_.waitForWake(kPlaybackWaitMs)) {
            playbackTurn();
        }
    }
}

int AudioEngine::deviceUnderruns() const {
    std::int32_t underruns = 0;
    // The count is kept by the wave-out, so this reads 0 while the device is closed.
    if (waveOutOpen_.load()) {
        OsmoSingleWaveOutGetCounts(waveOut_, &underruns, nullptr);
    }
    return underruns;
}

int AudioEngine::deviceCuts() const {
    std::int32_t cut = 0;
    if (waveOutOpen_.load()) {
        OsmoSingleWaveOutGetCounts(waveOut_, nullptr, &cut);
    }
    return cut;
}

void AudioEngine::playbackTurn() {
    SpeakerJitterSet* speakers = speakers_.load();
    if (speakers != nullptr) {
        speakers->mix(mixBuffer_);
        turnShiftMs_.fetch_add(speakers->takeTurnShiftMs());
    } else {
        mixBuffer_.fill(0);
    }
    // The mix comes before this check, so the speakers are served on each turn even when nothing
    // is played.
    if (mode_.load() != 2) {
        return;
    }
    if (waveOutOpen_.load()) {
        if (OsmoSingleWaveOutPlayData(waveOut_, mixBuffer_.data(), kAudioBlockBytes) == 0) {
            refused_.fetch_add(1);
        }
        if (LatencyTrace::on() && speakers != nullptr && speakers->active(1)) {
            LatencyTrace::mark(trace::kDevice, speakers->lastOutTimestamp(),
                               OsmoSingleWaveOutGetDelay(waveOut_));
        }
    }
    if (options_.tap) {
        options_.tap(mixBuffer_.data(), kAudioBlockBytes);
    }
    played_.fetch_add(1);
}

}  // namespace parla::viewlib
