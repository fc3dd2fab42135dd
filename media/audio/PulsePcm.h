// A PCM stream on the sound server through libpulse: one playback or record
// stream on its own connection. Playback starts once three periods are queued
// (as the ALSA stream does); an underrun makes it wait for them again.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "media/audio/PcmDevice.h"
#include "media/audio/PulseClient.h"

typedef struct pa_stream pa_stream;

namespace parla::media {

class PulsePcm final : public PcmDevice {
  public:
    PulsePcm() = default;
    ~PulsePcm() override { close(); }
    PulsePcm(const PulsePcm&) = delete;
    PulsePcm& operator=(const PulsePcm&) = delete;

    bool open(bool capture, const WAVEFORMATEX& format, int periodFrames, int periods) override;
    void close() override;
    bool isOpen() const override { return stream_ != nullptr; }
    int read(void* buffer, int frames, int timeoutMs) override;
    int write(const void* buffer, int frames, int timeoutMs) override;
    int delayFrames() override;
    void drop() override;
    int xruns() const override { return xruns_.load(); }
    int frameBytes() const override { return frameBytes_; }
    int periodFrames() const override { return periodFrames_; }

  private:
    static void onXrun(pa_stream* stream, void* user);
    // With the loop locked: false once the stream failed or the server went.
    bool goodLocked() const;

    pulse::Connection connection_;
    pa_stream* stream_ = nullptr;
    bool capture_ = false;
    int frameBytes_ = 0;
    int periodFrames_ = 0;
    int rate_ = 0;
    std::uint8_t silence_ = 0;
    std::atomic<int> xruns_{0};
    // Capture: bytes taken from the server and not yet read, whole frames first.
    std::vector<std::uint8_t> captured_;
};

}  // namespace parla::media
