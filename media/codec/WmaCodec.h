// The Windows Media audio codec: WMA 2 (tag 353) both ways; voice (tag 10) and
// professional (tag 354) decode only.
#pragma once

#include "media/codec/AudioCodec.h"
#include "media/codec/AvAudio.h"

namespace parla::media {

constexpr int kTagWmaVoice = 10;
constexpr int kTagWma2 = 353;
constexpr int kTagWmaPro = 354;

class WmaCodec final : public Codec {
  public:
    WmaCodec() = default;
    ~WmaCodec() override { Deinitialize(); }

    // The encoder writes the block alignment and its set-up bytes back into the
    // caller's coded record when the record has room for them (cbSize and the
    // length given), so that a decoder can be made from it.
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
