// Speex encoder/decoder with its own packet layout: frames, each a length
// byte followed by that many bytes of bit stream.
#pragma once

#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_stereo.h>

#include <cstdint>
#include <vector>

#include "media/codec/AudioCodec.h"

namespace parla::media {

class SpeexCodec final : public Codec {
  public:
    SpeexCodec() = default;
    ~SpeexCodec() override;

    int Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                   int a = 0, int b = 0, int c = 0) override;
    int Deinitialize() override;
    int Decode(const void* in, int inLength, void* out, int* outLength, int flags = 0) override;
    int Encode(const void* in, int inLength, void* out, int* outLength,
               int* keyFrame = nullptr) override;

    int frameSize() const { return frameSize_; }
    // Bytes of PCM waiting in the frame buffer for the rest of a frame.
    int pendingBytes() const { return frameFill_; }

  private:
    // Decodes (or conceals, bits null) one frame into pcm; false on a decoder error.
    bool decodeFrame(SpeexBits* bits, std::int16_t* pcm);

    void* state_ = nullptr;  // encoder or decoder
    SpeexStereoState stereo_ = SPEEX_STEREO_STATE_INIT;
    SpeexCallback stereoCallback_{};
    SpeexBits bits_{};
    bool bitsReady_ = false;
    int frameSize_ = 0;                // samples per channel of one frame
    std::vector<std::uint8_t> frame_;  // capacity = block alignment x frame size
    int frameFill_ = 0;
};

}  // namespace parla::media
