// 'WMV3': Windows Media Video 9 decoding through libavcodec's wmv3 decoder.
// No encoder exists on this platform: the encoder's Initialize fails.
#pragma once

#include "media/codec/AvVideo.h"
#include "media/codec/VideoCodec.h"

namespace parla::media {

class Wmv3Codec final : public VideoCodec {
  public:
    Wmv3Codec() : VideoCodec(kFourccWmv3) {}
    ~Wmv3Codec() override { Deinitialize(); }

  private:
    bool open(void* coded, int codedLength) override;
    void close() override;
    bool encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                     int* keyFrame) override;
    bool decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image,
                     int* imageLength) override;

    AvVideoDecoder decoder_;
};

}  // namespace parla::media
