// One ALSA PCM stream in interleaved 8- or 16-bit frames, opened without
// blocking so that every wait has a time-out and can be abandoned.
#pragma once

#include <string>

#include "media/Osmo.h"
#include "media/audio/PcmDevice.h"

typedef struct _snd_pcm snd_pcm_t;

namespace parla::media {

class AlsaPcm final : public PcmDevice {
  public:
    AlsaPcm() = default;
    ~AlsaPcm() override { close(); }
    AlsaPcm(const AlsaPcm&) = delete;
    AlsaPcm& operator=(const AlsaPcm&) = delete;

    // periodFrames x periods is the device buffer asked for. False when the
    // device or the format is refused.
    bool open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) override;
    void close() override;
    bool isOpen() const override { return pcm_ != nullptr; }

    // Move up to frames frames, waiting at most timeoutMs for the device.
    // Result: frames moved (0 on time-out), -1 when the stream failed for good.
    // Over- and underruns are recovered and counted as nothing moved.
    int read(void* buffer, int frames, int timeoutMs) override;
    int write(const void* buffer, int frames, int timeoutMs) override;
    // Frames between the application and the sound itself (queued for
    // playout, or captured and not yet read); 0 when unknown. Playout: at
    // least what waits in the device buffer.
    int delayFrames() override;
    // Drops what the device holds and makes it ready to start again.
    void drop() override;

    // Over- and underruns recovered since open.
    int xruns() const override { return xruns_; }
    int frameBytes() const override { return frameBytes_; }
    int periodFrames() const override { return periodFrames_; }

  private:
    int recover(int error);

    snd_pcm_t* pcm_ = nullptr;
    bool capture_ = false;
    int frameBytes_ = 0;
    int periodFrames_ = 0;
    long bufferFrames_ = 0;
    int xruns_ = 0;
};

// Whether the configured device opens for playback at all.
bool alsaPlaybackAvailable();

}  // namespace parla::media
