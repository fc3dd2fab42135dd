// What a raw (uncompressed) bitmap header says about the caller's images:
// the colour space, the rows' order and stride, and the bytes one image takes.
#pragma once

#include <cstdint>

#include "media/Osmo.h"

namespace parla::media {

constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;
// Headers with colour masks (BITMAPV4HEADER and later) are at least this long.
constexpr std::uint32_t kV4HeaderBytes = 108;

enum class RawSpace {
    kNone,
    kRgb555,
    kRgb565,
    kBgr24,
    kBgra32,
    kI420,
    kYv12,
    kYuy2,
    kYvyu,
    kUyvy,
};

struct RawLayout {
    RawSpace space = RawSpace::kNone;
    int width = 0;
    int height = 0;  // rows, always positive
    bool bottomUp =
        false;           // RGB with a positive biHeight: the first row in memory is the bottom one
    int stride = 0;      // bytes per row of plane 0
    int imageBytes = 0;  // bytes of one whole image
};

// The layout of a raw format record of `length` bytes; space kNone when the
// colour space is unsupported or the size is zero or absurd.
RawLayout describeRaw(const BITMAPINFOHEADER* header, int length, int maxDimension);

// Bits per pixel x width / 8, rounded up to a multiple of 4.
inline int rgbStride(int bitCount, int width) {
    return (bitCount * width / 8 + 3) & ~3;
}

inline bool isRgb(RawSpace s) {
    return s == RawSpace::kRgb555 || s == RawSpace::kRgb565 || s == RawSpace::kBgr24 ||
           s == RawSpace::kBgra32;
}

}  // namespace parla::media
