/*
 * Runs one libavcodec MS-MPEG-4 v2 coder per session, an encoder or a decoder as mode() says. The
 * base class supplies the mode, headers and raw layout; the frame methods just hand these on to
 * the coder that open() prepared.
 */
#include "media/codec/Mp42Codec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace parla::media {

// The decoder takes its size from the coded header, whose height may be negative, while the
// encoder takes it from the raw layout.
bool Mp42Codec::open(void*, int) {
    const BITMAPINFOHEADER& coded = codedHeader();
    const int codedHeight = coded.biHeight < 0 ? -coded.biHeight : coded.biHeight;
    if (mode() == kDecoder) {
        return decoder_.open(AV_CODEC_ID_MSMPEG4V2, coded.biWidth, codedHeight, {});
    }
    AvEncoderSettings s;
    s.codecId = AV_CODEC_ID_MSMPEG4V2;
    s.width = rawLayout().width;
    s.height = rawLayout().height;
    s.bitRate = bitRate_;
    s.frameMs = frameMs_;
    // Seconds become a frame count: 10 s at 40 ms a frame gives 10 * 1000 / 40 = 250.
    s.keyInterval = keySeconds_ * 1000 / frameMs_;
    return encoder_.open(s);
}

// Only one of the two was opened, but closing both avoids depending on the mode.
void Mp42Codec::close() {
    encoder_.close();
    decoder_.close();
}

bool Mp42Codec::encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                            int* keyFrame) {
    return encoder_.encode(image, rawLayout(), out, outLength, keyFrame);
}

bool Mp42Codec::decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image, int*) {
    // The image length stays as the caller gave it.
    return decoder_.decode(frame, frameLength, rawLayout(), image);
}

}  // namespace parla::media
