// The Speex preprocessor run on one frame at a time, with its default settings.
#pragma once

#include <speex/speex_preprocess.h>

#include <cstdint>

#include "media/core/OsmoObject.h"

namespace parla::media {

class AudioProcessor final : public OsmoObject {
  public:
    AudioProcessor() = default;
    ~AudioProcessor() override { deinitial(); }

    void initial(int sampleRate, int frameSize);
    void deinitial();
    void process(std::int16_t* samples);
    bool initialized() const { return state_ != nullptr; }

  private:
    int frameSize_ = 0;
    SpeexPreprocessState* state_ = nullptr;
};

}  // namespace parla::media
