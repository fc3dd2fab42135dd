/*
 * Turns a caller's bitmap header into a RawLayout. The header's length and size are checked first,
 * then the compression code and bit depth pick a colour space, and that space decides how stride
 * and image size are computed. A refusal at any step returns a default layout, whose space is
 * kNone.
 */
#include "media/codec/RawPicture.h"

#include <cstring>

namespace parla::media {
namespace {

// The array reference accepts exactly four letters plus the terminator, so a code of the wrong
// length does not compile.
constexpr std::uint32_t fourccOf(const char (&s)[5]) {
    return OSMO_FOURCC(s[0], s[1], s[2], s[3]);
}

// Copied straight from the record's bytes, so the order of the fields must stay red, green, blue.
struct ColourMasks {
    std::uint32_t red, green, blue;
};

// The masks lie directly after the basic header. Both the size the header claims and the length
// the caller gave must cover a V4 header before they are read.
RawSpace bitfieldsSpace(const BITMAPINFOHEADER* header, int length) {
    if (header->biBitCount != 16 || header->biSize < kV4HeaderBytes ||
        length < static_cast<int>(kV4HeaderBytes)) {
        return RawSpace::kNone;
    }
    ColourMasks m;
    std::memcpy(&m, reinterpret_cast<const std::uint8_t*>(header) + sizeof(BITMAPINFOHEADER),
                sizeof m);
    // Five bits for each colour; the 565 layout below differs by a sixth green bit, 0x07E0 against
    // 0x03E0.
    if (m.red == 0x7C00 && m.green == 0x03E0 && m.blue == 0x001F) {
        return RawSpace::kRgb555;
    }
    if (m.red == 0xF800 && m.green == 0x07E0 && m.blue == 0x001F) {
        return RawSpace::kRgb565;
    }
    return RawSpace::kNone;
}

RawSpace spaceOf(const BITMAPINFOHEADER* header, int length) {
    const std::uint32_t c = header->biCompression;
    if (c == kBiRgb) {
        switch (header->biBitCount) {
            case 16:
                return RawSpace::kRgb555;
            case 24:
                return RawSpace::kBgr24;
            case 32:
                return RawSpace::kBgra32;
            default:
                return RawSpace::kNone;
        }
    }
    if (c == kBiBitfields) {
        return bitfieldsSpace(header, length);
    }
    if (c == fourccOf("I420") || c == fourccOf("IYUV")) {
        return RawSpace::kI420;
    }
    if (c == fourccOf("YV12")) {
        return RawSpace::kYv12;
    }
    if (c == fourccOf("YUY2") || c == fourccOf("YUYV")) {
        return RawSpace::kYuy2;
    }
    if (c == fourccOf("YVYU")) {
        return RawSpace::kYvyu;
    }
    if (c == fourccOf("UYVY")) {
        return RawSpace::kUyvy;
    }
    return RawSpace::kNone;
}

}  // namespace

RawLayout describeRaw(const BITMAPINFOHEADER* header, int length, int maxDimension) {
    RawLayout l;
    if (header == nullptr || length < static_cast<int>(sizeof(BITMAPINFOHEADER))) {
        return l;
    }
    const std::int64_t width = header->biWidth;
    const std::int64_t height = header->biHeight;
    // A negative height is legal and means top-down rows, so the limit is tested on both sides of
    // zero.
    if (width <= 0 || width > maxDimension || height == 0 || height > maxDimension ||
        height < -maxDimension) {
        return l;
    }
    const RawSpace space = spaceOf(header, length);
    if (space == RawSpace::kNone) {
        return l;
    }
    l.width = static_cast<int>(width);
    l.height = static_cast<int>(height < 0 ? -height : height);
    switch (space) {
        case RawSpace::kI420:
        case RawSpace::kYv12:
            // Planar: full-size luma rows, then two quarter-size chroma planes.
            l.stride = l.width;
            // Odd sizes round the chroma planes up: 5 x 3 gives 15 + 2 * (3 * 2) = 27 bytes.
            l.imageBytes = l.width * l.height + 2 * (((l.width + 1) / 2) * ((l.height + 1) / 2));
            break;
        case RawSpace::kYuy2:
        case RawSpace::kYvyu:
        case RawSpace::kUyvy:
            // Two bytes per pixel, padded to 4: a width of 5 gives 10, then 12.
            l.stride = rgbStride(16, l.width);
            l.imageBytes = l.stride * l.height;
            break;
        default:
            // Just the RGB spaces get here, as kNone has returned already. 24 bits at width 5
            // gives 15 bytes, padded to 16.
            l.stride = rgbStride(header->biBitCount, l.width);
            l.imageBytes = l.stride * l.height;
            // The sign of the height matters for RGB alone; the YUV cases keep bottomUp false.
            l.bottomUp = height > 0;
            break;
    }
    l.space = space;
    return l;
}

}  // namespace parla::media
