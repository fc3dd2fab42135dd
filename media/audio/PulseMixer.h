// The playback or recording volume of the sound server: its default sink or
// default source, on a connection of its own.
#pragma once

#include "media/audio/PcmDevice.h"
#include "media/audio/PulseClient.h"

namespace parla::media {

class PulseMixer final : public MixerDevice {
  public:
    bool open(bool capture) override;
    void close() override { connection_.close(); }
    bool isOpen() const override { return connection_.context() != nullptr; }
    int getPercent() override;
    bool setPercent(int pct) override;
    int getWord() override;
    bool setWord(int value) override;

  private:
    pulse::Connection connection_;
    bool capture_ = false;
};

}  // namespace parla::media
