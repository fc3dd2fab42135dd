#include "media/audio/AlsaPcm.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "media/core/Settings.h"

namespace parla::media {

namespace {

// How often a stream that has nothing to give or take is asked again. The
// streams are not waited on with snd_pcm_wait: through the pulse plugin its
// descriptor can stay readable while nothing is there, and the wait then spins
// (at real-time priority that starves the sound server's own threads).
constexpr int kPollMs = 4;
constexpr snd_pcm_uframes_t kStartPeriods = 3;

using Clock = std::chrono::steady_clock;

// False once the deadline has passed; otherwise pauses up to kPollMs.
bool pauseUntil(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) {
        return false;
    }
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(kPollMs)));
    return true;
}

}  // namespace

bool AlsaPcm::open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) {
    close();
    if (format.wFormatTag != 1 || format.nChannels == 0 || format.nSamplesPerSec == 0 ||
        (format.wBitsPerSample != 8 && format.wBitsPerSample != 16) || periodFrames <= 0 ||
        periods <= 0) {
        return false;
    }
    capture_ = capture;
    const std::string device = Settings::alsaDevice();
    if (snd_pcm_open(&pcm_, device.c_str(),
                     capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0) {
        pcm_ = nullptr;
        return false;
    }
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    unsigned rate = format.nSamplesPerSec;
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(periodFrames);
    snd_pcm_uframes_t buffer = period * static_cast<snd_pcm_uframes_t>(periods);
    const bool ok =
        snd_pcm_hw_params_any(pcm_, hw) >= 0 &&
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
        snd_pcm_hw_params_set_format(
            pcm_, hw, format.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE) >=
            0 &&
        snd_pcm_hw_params_set_channels(pcm_, hw, format.nChannels) >= 0 &&
        snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0) >= 0 &&
        snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr) >= 0 &&
        snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer) >= 0 &&
        snd_pcm_hw_params(pcm_, hw) >= 0;
    if (!ok) {
        close();
        return false;
    }
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) >= 0) {
        snd_pcm_sw_params_set_avail_min(pcm_, sw, period);
        // Playback starts with a few periods queued: a sound server that
        // starts a stream with less at once reports it run dry.
        snd_pcm_sw_params_set_start_threshold(
            pcm_, sw, capture ? 1 : std::min<snd_pcm_uframes_t>(buffer, period * kStartPeriods));
        snd_pcm_sw_params(pcm_, sw);
    }
    frameBytes_ = format.nChannels * format.wBitsPerSample / 8;
    xruns_ = 0;
    periodFrames_ = static_cast<int>(period);
    bufferFrames_ = static_cast<snd_pcm_sframes_t>(buffer);
    if (snd_pcm_prepare(pcm_) < 0 || (capture && snd_pcm_start(pcm_) < 0)) {
        close();
        return false;
    }
    return true;
}

void AlsaPcm::close() {
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
        pcm_ = nullptr;
    }
}

int AlsaPcm::recover(int error) {
    ++xruns_;
    if (snd_pcm_recover(pcm_, error, 1) < 0) {
        return -1;
    }
    if (capture_) {
        snd_pcm_start(pcm_);
    }
    return 0;
}

int AlsaPcm::read(void* buffer, int frames, int timeoutMs) {
    if (pcm_ == nullptr) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const snd_pcm_sframes_t got =
            snd_pcm_readi(pcm_, buffer, static_cast<snd_pcm_uframes_t>(frames));
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got < 0 && got != -EAGAIN) {
            return recover(static_cast<int>(got));
        }
        if (!pauseUntil(deadline)) {
            return 0;
        }
    }
}

int AlsaPcm::write(const void* buffer, int frames, int timeoutMs) {
    if (pcm_ == nullptr) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const snd_pcm_sframes_t put =
            snd_pcm_writei(pcm_, buffer, static_cast<snd_pcm_uframes_t>(frames));
        if (put > 0) {
            return static_cast<int>(put);
        }
        if (put < 0 && put != -EAGAIN) {
            return recover(static_cast<int>(put));
        }
        if (!pauseUntil(deadline)) {
            return 0;
        }
    }
}

int AlsaPcm::delayFrames() {
    if (pcm_ == nullptr) {
        return 0;
    }
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) {
        delay = 0;
    }
    if (!capture_) {
        // Through the pulse plugin the delay reads 0 while the sound server
        // has not started to take the stream (a sink waking up) and sometimes
        // after that: what waits in the buffer is the least the device holds.
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail >= 0 && avail < bufferFrames_) {
            delay = std::max<snd_pcm_sframes_t>(delay, bufferFrames_ - avail);
        }
    }
    return static_cast<int>(delay);
}

void AlsaPcm::drop() {
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        if (capture_) {
            snd_pcm_start(pcm_);
        }
    }
}

bool alsaPlaybackAvailable() {
    snd_pcm_t* pcm = nullptr;
    const std::string device = Settings::alsaDevice();
    if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        return false;
    }
    snd_pcm_close(pcm);
    return true;
}

}  // namespace parla::media
