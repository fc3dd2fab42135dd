// The compression-manager codec: PCM conversions and the coded formats that
// libavcodec offers (MP3 through LAME, A-law, mu-law, ADPCM).
#pragma once

#include "media/codec/AudioCodec.h"
#include "media/codec/AvAudio.h"

namespace parla::media {

class AcmCodec final : public Codec {
  public:
    // Raw bytes carried between encode calls stay below this.
    static constexpr int kCarryBytes = 200000;

    AcmCodec() = default;
    ~AcmCodec() override { Deinitialize(); }

    int Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                   int a = 0, int b = 0, int c = 0) override;
    int Deinitialize() override;
    int Decode(const void* in, int inLength, void* out, int* outLength, int flags = 0) override;
    int Encode(const void* in, int inLength, void* out, int* outLength,
               int* keyFrame = nullptr) override;

  private:
    AvAudioEncoder encoder_;
    AvAudioDecoder decoder_;
};

}  // namespace parla::media
