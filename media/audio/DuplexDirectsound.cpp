#include "media/audio/DuplexDirectsound.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "media/audio/PlayoutTrim.h"
#include "media/core/Settings.h"
#include "platform/Clock.h"
#include "platform/Debug.h"

namespace parla::media {

DuplexDirectsound::~DuplexDirectsound() {
    close();
}

int DuplexDirectsound::initialize(const WAVEFORMATEX* format, int periodBytes, int periodCount,
                                  OsmoDuplexCaptureCallback captureCallback, void* captureUser,
                                  OsmoDuplexRenderCallback renderCallback, void* renderUser) {
    if (initialized_.load()) {
        return 2;
    }
    if (format == nullptr || format->wFormatTag != 1 || format->wBitsPerSample != 16 ||
        format->nChannels == 0 || format->nChannels > 2 || format->nBlockAlign == 0 ||
        periodBytes < format->nBlockAlign || periodCount < 2 ||
        periodBytes % format->nBlockAlign != 0 || periodBytes > (1 << 20) / periodCount) {
        return -1;
    }
    format_ = *format;
    format_.cbSize = 0;
    periodBytes_ = periodBytes;
    periodCount_ = periodCount;
    bufferBytes_ = periodBytes * periodCount;
    captureCallback_ = captureCallback;
    captureUser_ = captureUser;
    renderCallback_ = renderCallback;
    renderUser_ = renderUser;

    const int periodFrames = periodBytes / format_.nBlockAlign;
    const bool opened = capturePcm_.open(true, format_, periodFrames, periodCount) &&
                        renderPcm_.open(false, format_, periodFrames, periodCount);
    if (opened) {
        // A quarter second of echo tail beyond the devices' own delay.
        echo_ = speex_echo_state_init(periodFrames, static_cast<int>(format_.nSamplesPerSec / 4));
        preprocess_ =
            speex_preprocess_state_init(periodFrames, static_cast<int>(format_.nSamplesPerSec));
        if (echo_ != nullptr && preprocess_ != nullptr) {
            spx_int32_t rate = static_cast<spx_int32_t>(format_.nSamplesPerSec);
            speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
            speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
        }
    }
    if (!opened || echo_ == nullptr || preprocess_ == nullptr) {
        platform::debugOutput("Directsound aec err!\n");
        releaseAll();
        return -1;
    }
    effects_.store(true);
    platform::debugOutput("Directsound aec ok!\n");

    {
        std::lock_guard lock(bufferMutex_);
        const std::uint8_t silence = 0;
        captureBuffer_.assign(bufferBytes_, silence);
        renderBuffer_.assign(bufferBytes_, silence);
        captureWrite_ = 0;
        renderPlay_ = 0;
        // Capture starts at a period boundary; render follows it.
        captureRead_ = captureWrite_ / periodBytes_ * periodBytes_;
        renderWrite_ = captureRead_ % bufferBytes_;
        renderPlay_ = renderWrite_;
    }
    {
        std::lock_guard lock(signals_.mutex);
        signals_.capture = signals_.render = false;
    }
    referenceLine_.clear();
    mic_.assign(periodFrames, 0);
    ref_.assign(periodFrames, 0);
    clean_.assign(periodFrames, 0);
    referencePos_ = 0;
    referenceDelay_ = 0;
    periodsDone_ = 0;
    alignAt_ = 25;
    xrunsSeen_ = 0;
    // A signal set before the notifier waits is seen by its first wait.
    notifier_.start(
        "osmo-duplex", [this] { notification(); }, platform::ThreadPriority::kTimeCritical);
    engine_.start(
        "osmo-duplex-io", [this] { engine(); }, platform::ThreadPriority::kTimeCritical);
    initialized_.store(true);
    return 1;
}

void DuplexDirectsound::signal(bool capture) {
    std::lock_guard lock(signals_.mutex);
    (capture ? signals_.capture : signals_.render) = true;
    notifier_.notify();
}

void DuplexDirectsound::processCapture(std::int16_t* samples, const std::int16_t* played) {
    const int frames = periodBytes_ / format_.nBlockAlign;
    const int channels = format_.nChannels;
    auto& mic = mic_;
    auto& ref = ref_;
    auto& out = clean_;
    for (int i = 0; i < frames; ++i) {
        int m = 0, r = 0;
        for (int c = 0; c < channels; ++c) {
            m += samples[i * channels + c];
            r += played[i * channels + c];
        }
        mic[i] = static_cast<spx_int16_t>(m / channels);
        ref[i] = static_cast<spx_int16_t>(r / channels);
    }
    // Through the delay line (empty until the delay is known).
    if (referenceDelay_ > 0) {
        const std::size_t n = referenceLine_.size();
        for (int i = 0; i < frames; ++i) {
            const spx_int16_t now = ref[i];
            ref[i] = referenceLine_[referencePos_];
            referenceLine_[referencePos_] = now;
            referencePos_ = (referencePos_ + 1) % n;
        }
    }
    speex_echo_cancellation(echo_, mic.data(), ref.data(), out.data());
    speex_preprocess_run(preprocess_, out.data());
    for (int i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            samples[i * channels + c] = out[i];
        }
    }
}

void DuplexDirectsound::alignReference() {
    const int periodFrames = periodBytes_ / format_.nBlockAlign;
    // What waits for playout is the known part of the echo delay (the capture
    // side is read as soon as it has a period); half a period stays as margin.
    const int delay = renderPcm_.delayFrames() - periodFrames / 2;
    if (delay <= 0) {
        return;
    }
    if (referenceDelay_ > 0 && std::abs(delay - referenceDelay_) < periodFrames / 4) {
        return;  // the streams did not move against each other
    }
    referenceDelay_ = delay;
    referenceLine_.assign(static_cast<std::size_t>(delay), 0);
    referencePos_ = 0;
    speex_echo_state_reset(echo_);
}

void DuplexDirectsound::engine() {
    const int frameBytes = format_.nBlockAlign;
    const int periodFrames = periodBytes_ / frameBytes;
    std::vector<std::int16_t> captured(periodBytes_ / 2), played(periodBytes_ / 2);
    // Silence ahead so that the render stream does not run dry while the
    // capture side delivers in bursts: two periods, or kPrerollMs when that is
    // more, never more than all but two periods of the buffer.
    std::vector<std::uint8_t> silence(periodBytes_, 0);
    const int prerollFrames = static_cast<int>(format_.nSamplesPerSec) * kPrerollMs / 1000;
    const int preroll = std::min(std::max(2, (prerollFrames + periodFrames - 1) / periodFrames),
                                 std::max(2, periodCount_ - 2));
    for (int k = 0; k < preroll; ++k) {
        renderPcm_.write(silence.data(), periodFrames, 100);
    }
    // Above the ceiling (never below the pre-roll and a period) a render
    // period is left out: a stall of the sound server leaves no backlog.
    const int ceilingMs = Settings::playoutCeilingMs();
    const int ceilingFrames =
        ceilingMs > 0 ? std::max(static_cast<int>(format_.nSamplesPerSec) * ceilingMs / 1000,
                                 (preroll + 1) * periodFrames)
                      : 0;
    // Below it, a standing queue above the target (never below the pre-roll)
    // comes off the front of a quiet period, crossfaded; a period left out
    // above the ceiling crossfades into the next from its own first frames.
    const int channels = format_.nChannels;
    constexpr int kFade = PlayoutTrim::kFadeFrames;
    const int rate = static_cast<int>(format_.nSamplesPerSec);
    PlayoutTrim trim;
    trim.setUp(ceilingFrames > 0 && periodFrames > 2 * kFade
                   ? std::max(rate * Settings::playoutTargetMs() / 1000, preroll * periodFrames)
                   : -1,
               rate * kTargetSlackMs / 1000, platform::steadyClock().nowMs());
    std::vector<std::int16_t> lead(static_cast<std::size_t>(kFade) * channels);
    int leadFrames = 0;
    while (!engine_.stopRequested()) {
        // The capture side sets the pace: one period at a time.
        int got = 0;
        auto* dst = reinterpret_cast<std::uint8_t*>(captured.data());
        while (got < periodFrames && !engine_.stopRequested()) {
            const int n = capturePcm_.read(dst + got * frameBytes, periodFrames - got, 50);
            if (n < 0) {
                engine_.sleepFor(10);
                continue;
            }
            got += n;
        }
        if (engine_.stopRequested()) {
            break;
        }
        // The next render period goes to the device and is the echo reference.
        {
            std::lock_guard lock(bufferMutex_);
            std::memcpy(played.data(), renderBuffer_.data() + renderPlay_, periodBytes_);
        }
        const int delay = renderPcm_.delayFrames();
        const std::int64_t now = platform::steadyClock().nowMs();
        if (delay > 0) {
            trim.observe(delay);
        }
        const bool cut = ceilingFrames > 0 && delay > ceilingFrames;
        int skip = 0;  // frames cut from the period's front
        if (cut) {
            if (leadFrames == 0) {
                leadFrames = std::min(kFade, periodFrames);
                std::copy_n(played.begin(), leadFrames * channels, lead.begin());
            }
            // Nothing of it sounds, so nothing of it echoes; the echo path is
            // one period shorter now: measured again.
            std::fill(played.begin(), played.end(), std::int16_t{0});
            ++renderCuts_;
            alignAt_ = periodsDone_ + 25;
            trim.restart(now);
        } else {
            skip = trim.cutAtStart(delay, played.data(), periodFrames, channels, now);
            if (skip > 0 && skip + kFade > periodFrames) {
                trim.owe(skip - (periodFrames - kFade));
                skip = periodFrames - kFade;
            }
            if (skip > 0 || leadFrames > 0) {
                const std::int16_t* from = leadFrames > 0 ? lead.data() : played.data();
                const int n = std::min(leadFrames > 0 ? leadFrames : kFade, periodFrames - skip);
                PlayoutTrim::crossfade(played.data() + static_cast<std::ptrdiff_t>(skip) * channels,
                                       from, n, channels);
                leadFrames = 0;
            }
            if (skip > 0) {
                ++renderCuts_;
                alignAt_ = periodsDone_ + 25;
            }
        }
        int sent = cut ? periodFrames : skip;
        const auto* src = reinterpret_cast<const std::uint8_t*>(played.data());
        for (int tries = 0; sent < periodFrames && tries < 5 && !engine_.stopRequested(); ++tries) {
            const int n = renderPcm_.write(src + sent * frameBytes, periodFrames - sent, 50);
            if (n > 0) {
                sent += n;
            }
        }
        if (skip > 0) {
            // The reference is what was written.
            std::copy(played.begin() + static_cast<std::ptrdiff_t>(skip) * channels, played.end(),
                      played.begin());
            std::fill(played.end() - static_cast<std::ptrdiff_t>(skip) * channels, played.end(),
                      std::int16_t{0});
        }
        // Once the streams have settled, measure what the devices hold; an
        // over- or underrun moves the streams against each other, so measure
        // again half a second after one.
        const int xruns = renderPcm_.xruns() + capturePcm_.xruns();
        if (xruns != xrunsSeen_) {
            xrunsSeen_ = xruns;
            alignAt_ = periodsDone_ + 25;
        }
        if (++periodsDone_ == alignAt_) {
            alignReference();
        }
        processCapture(captured.data(), played.data());
        {
            std::lock_guard lock(bufferMutex_);
            std::memcpy(captureBuffer_.data() + captureWrite_, captured.data(), periodBytes_);
            captureWrite_ = (captureWrite_ + periodBytes_) % bufferBytes_;
            renderPlay_ = (renderPlay_ + periodBytes_) % bufferBytes_;
        }
        signal(true);
        signal(false);
    }
}

void DuplexDirectsound::notification() {
    std::vector<std::uint8_t> period(periodBytes_);
    for (;;) {
        bool capture = false, render = false;
        {
            std::unique_lock lock(signals_.mutex);
            if (!notifier_.wait(lock, [&] { return signals_.capture || signals_.render; })) {
                break;  // stopped
            }
            capture = std::exchange(signals_.capture, false);
            render = std::exchange(signals_.render, false);
        }
        if (capture) {
            {
                std::lock_guard lock(bufferMutex_);
                std::memcpy(period.data(), captureBuffer_.data() + captureRead_, periodBytes_);
            }
            if (captureCallback_ != nullptr) {
                captureCallback_(period.data(), periodBytes_, captureUser_);
            }
            captureRead_ = (captureRead_ + periodBytes_) % bufferBytes_;
        }
        if (render) {
            int play = 0;
            {
                std::lock_guard lock(bufferMutex_);
                play = renderPlay_;
            }
            // The write cursor runs a quarter period ahead of the play cursor.
            const int write = (play + periodBytes_ / 4) % bufferBytes_;
            const int pos = renderWrite_;
            const bool writable = (play < write && (pos <= play || pos + periodBytes_ >= write)) ||
                                  (play >= write && write < pos && pos + periodBytes_ < play);
            std::fill(period.begin(), period.end(), 0);
            if (writable && renderCallback_ != nullptr) {
                renderCallback_(period.data(), periodBytes_, renderUser_);
            }
            {
                std::lock_guard lock(bufferMutex_);
                std::memcpy(renderBuffer_.data() + pos, period.data(), periodBytes_);
            }
            if (writable) {
                renderWrite_ = (renderWrite_ + periodBytes_) % bufferBytes_;
            }
        }
    }
}

void DuplexDirectsound::releaseAll() {
    engine_.stop();
    notifier_.stop();
    effects_.store(false);
    capturePcm_.close();
    renderPcm_.close();
    if (preprocess_ != nullptr) {
        speex_preprocess_state_destroy(preprocess_);
        preprocess_ = nullptr;
    }
    if (echo_ != nullptr) {
        speex_echo_state_destroy(echo_);
        echo_ = nullptr;
    }
    std::lock_guard lock(bufferMutex_);
    captureBuffer_ = {};
    renderBuffer_ = {};
}

int DuplexDirectsound::close() {
    releaseAll();
    initialized_.store(false);
    return 1;
}

int DuplexDirectsound::getVolume(int kind) {
    if (kind == 1) {
        return 0;
    }
    if (kind != 2) {
        return kind;
    }
    Mixer mixer;
    if (!mixer.open(false)) {
        return 0;
    }
    return mixer.getWord() * 100 / 65535;
}

int DuplexDirectsound::setVolume(int kind, int volume) {
    if (kind == 1) {
        return 1;
    }
    if (kind != 2) {
        return kind;
    }
    Mixer mixer;
    if (!mixer.open(false)) {
        return 0;
    }
    mixer.setWord(std::clamp(volume, 0, 100) * 65535 / 100);
    return 1;
}

}  // namespace parla::media
