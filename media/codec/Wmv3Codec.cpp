/*
 * Decodes WMV3 frames into the layout the base class worked out. The base calls open() once the
 * formats are checked, and only decoding mode gets through it, so encodeFrame just reports
 * failure.
 */
#include "media/codec/Wmv3Codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace parla::media {

bool Wmv3Codec::open(void*, int) {
    const BITMAPINFOHEADER& coded = codedHeader();
    if (coded.biCompression != kFourccWmv3 || mode() == kEncoder) {
        return false;
    }
    // A height of -240 becomes 240; the sign gives only the row order.
    const int codedHeight = coded.biHeight < 0 ? -coded.biHeight : coded.biHeight;
    return decoder_.open(AV_CODEC_ID_WMV3, coded.biWidth, codedHeight, codedExtra());
}

void Wmv3Codec::close() {
    decoder_.close();
}

bool Wmv3Codec::encodeFrame(const std::uint8_t*, std::uint8_t*, int*, int*) {
    return false;
}

bool Wmv3Codec::decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image,
                            int* imageLength) {
    if (!decoder_.decode(frame, frameLength, rawLayout(), image)) {
        *imageLength = 0;
        return false;
    }
    *imageLength = rawLayout().imageBytes;
    return true;
}

}  // namespace parla::media
