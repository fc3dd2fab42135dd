// 'MP42': MS-MPEG-4 version 2 through libavcodec's msmpeg4v2 encoder and decoder.
#pragma once

#include "media/codec/AvVideo.h"
#include "media/codec/VideoCodec.h"

namespace parla::media {

// Holds both coders as plain members, though a session opens just one of them. The overrides are
// private, so they are reached through VideoCodec.
class Mp42Codec final : public VideoCodec {
  public:
    Mp42Codec() : VideoCodec(kFourccMp42) {}
    // Must run here: in the base destructor the coders would already be gone and virtual calls
    // would no longer reach close() below.
    ~Mp42Codec() override { Deinitialize(); }

  private:
    bool open(void* coded, int codedLength) override;
    void close() override;
    bool encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                     int* keyFrame) override;
    bool decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image,
                     int* imageLength) override;

    AvVideoEncoder encoder_;
    AvVideoDecoder decoder_;
};

}  // namespace parla::media
