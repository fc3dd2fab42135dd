// Turns one camera frame into the picture the caller wants: converted to
// RGB555, BGR24 or BGRX32, cropped or centred to the wanted size, rows
// bottom-up. 16 bits are X1R5G5B5, what a 16-bit BI_RGB bitmap holds for the
// codecs and the draw object. Packed and planar YUV go straight into the picture in one pass;
// every other camera format goes through libv4lconvert to BGR24 first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/video/CaptureSource.h"

namespace parla::media {

// Where the delivered frame goes in the wanted picture. The offsets are half
// the size differences rounded toward zero, the vertical ones counted from
// the bottom row as in a bitmap; here they are given as top-down rows.
struct Placement {
    int copyWidth = 0;
    int copyHeight = 0;
    int sourceX = 0;
    int sourceTop = 0;
    int destX = 0;
    int destTop = 0;
};
Placement placeFrame(int deliveredWidth, int deliveredHeight, int wantedWidth, int wantedHeight);

// Whether the composer converts this camera format itself (not through libv4lconvert).
bool composesDirectly(std::uint32_t pixelFormat);

class FrameComposer {
  public:
    FrameComposer() = default;
    ~FrameComposer();
    FrameComposer(const FrameComposer&) = delete;
    FrameComposer& operator=(const FrameComposer&) = delete;

    // converter: used for formats not composed directly; the composer takes it over.
    bool configure(const NativeFormat& in, int wantedWidth, int wantedHeight, int bits,
                   v4lconvert_data* converter);
    // Writes the frame's part of the picture into out (outputStride() x wanted
    // height bytes); the rest of out is left alone. False for a short frame or
    // a failed conversion.
    bool compose(const std::uint8_t* data, std::size_t bytes, std::uint8_t* out);

    int outputStride() const { return outStride_; }

  private:
    NativeFormat in_{};
    int wantedWidth_ = 0;
    int wantedHeight_ = 0;
    int bits_ = 24;
    int outStride_ = 0;
    Placement place_{};
    v4lconvert_data* converter_ = nullptr;
    std::vector<std::uint8_t> bgr_;  // libv4lconvert's output, top-down at the delivered size
};

}  // namespace parla::media
