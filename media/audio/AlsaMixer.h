// Volume of the configured ALSA device's simple mixer: "Master" for playback,
// "Capture" for recording.
#pragma once

#include "media/audio/PcmDevice.h"

typedef struct _snd_mixer snd_mixer_t;
typedef struct _snd_mixer_elem snd_mixer_elem_t;

namespace parla::media {

class AlsaMixer final : public MixerDevice {
  public:
    AlsaMixer() = default;
    ~AlsaMixer() override { close(); }
    AlsaMixer(const AlsaMixer&) = delete;
    AlsaMixer& operator=(const AlsaMixer&) = delete;

    bool open(bool capture) override;
    void close() override;
    bool isOpen() const override { return element_ != nullptr; }

    // Channel 0's value x 100 / range; 0 when closed or the range is empty.
    int getPercent() override;
    // Writes pct (clamped to 0..100) x range / 100 to every channel; false when closed.
    bool setPercent(int pct) override;
    // The value on a 0..65535 scale: the larger of the first two channels.
    int getWord() override;
    bool setWord(int value) override;

  private:
    bool range(long* min, long* max);
    long channelValue(int channel);

    snd_mixer_t* mixer_ = nullptr;
    snd_mixer_elem_t* element_ = nullptr;
    bool capture_ = false;
};

}  // namespace parla::media
