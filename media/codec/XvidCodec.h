// 'XVID': MPEG-4 part 2 through xvidcore.
#pragma once

#include <cstdint>
#include <vector>

#include "media/codec/VideoCodec.h"

namespace parla::media {

// The xvidcore colour space for a raw format record (XVID_CSP_VFLIP added for
// bottom-up RGB); XVID_CSP_NULL when unsupported.
int xvidColourSpace(const BITMAPINFOHEADER* header, int length);
// The row stride given to xvidcore for plane 0.
int xvidStride(const BITMAPINFOHEADER* header, int length);
// The size the first video object layer header of a frame announces; false
// when the frame has none (or an unreadable one).
bool xvidStreamSize(const std::uint8_t* frame, int length, int* width, int* height);
// The encoder's maximum key-frame interval in frames.
inline int xvidMaxKeyInterval(int keySeconds, int frameMs) {
    return keySeconds * 1000 / frameMs;
}

class XvidCodec final : public VideoCodec {
  public:
    XvidCodec() : VideoCodec(kFourccXvid) {}
    ~XvidCodec() override { Deinitialize(); }

  private:
    bool open(void* coded, int codedLength) override;
    void close() override;
    bool encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                     int* keyFrame) override;
    bool decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image,
                     int* imageLength) override;

    void* handle_ = nullptr;
    int csp_ = 0;
    bool streamFits_ = true;             // decoder: the last VOL header had the raw format's size
    std::vector<std::uint8_t> scratch_;  // encoder output, or a padded copy of decoder input
};

}  // namespace parla::media
