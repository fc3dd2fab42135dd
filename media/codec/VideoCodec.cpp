/*
 * Creates a codec from its four-character code and holds the checks shared by the video codecs.
 * Initialize copies both format records, derives the raw layout and then calls the codec's open().
 * Encode and Decode return 0 until that has succeeded, and check their arguments before passing
 * the buffers to encodeFrame or decodeFrame.
 */
#include "media/codec/VideoCodec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/codec/Mp42Codec.h"
#include "media/codec/Wmv3Codec.h"
#include "media/codec/XvidCodec.h"

namespace parla::media {
namespace {

// A private copy of a caller's bitmap header with what follows it, cut to a sane size.
bool copyBitmapFormat(const void* format, int length, std::vector<std::uint8_t>& out) {
    out.clear();
    if (format == nullptr || length < static_cast<int>(sizeof(BITMAPINFOHEADER))) {
        return false;
    }
    // The copy holds at least a whole header after the check above; a 100000-byte record keeps its
    // first 65536 bytes.
    const int kept = std::min(length, kMaxVideoFormatBytes);
    const auto* bytes = static_cast<const std::uint8_t*>(format);
    out.assign(bytes, bytes + kept);
    return true;
}

// A negative height marks a top-down bitmap and is accepted down to -4096. The bound also lets
// codecs negate the height without overflow.
bool plausibleSize(const BITMAPINFOHEADER& h) {
    return h.biWidth > 0 && h.biWidth <= kMaxVideoDimension && h.biHeight != 0 &&
           h.biHeight <= kMaxVideoDimension && h.biHeight >= -kMaxVideoDimension;
}

}  // namespace

VideoCodec* createVideoCodec(std::uint32_t fourcc) {
    switch (fourcc) {
        case kFourccXvid:
            return new (std::nothrow) XvidCodec();
        case kFourccMp42:
            return new (std::nothrow) Mp42Codec();
        case kFourccWmv3:
            return new (std::nothrow) Wmv3Codec();
        default:
            return nullptr;
    }
}

int VideoCodec::Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                           int bitRate, int keySeconds, int frameMs) {
    Deinitialize();
    if (initialized_) {
        return 0;
    }
    if ((mode != kEncoder && mode != kDecoder) || raw == nullptr || coded == nullptr ||
        rawLength <= 0 || codedLength <= 0) {
        return 0;
    }
    // The unsigned cast sends a negative interval past the limit: -1 becomes 4294967295 and is
    // refused, as 1001 is.
    if (mode == kEncoder && (bitRate <= 0 || keySeconds <= 0 || frameMs == 0 ||
                             static_cast<unsigned>(frameMs) > static_cast<unsigned>(kMaxFrameMs))) {
        return 0;
    }
    if (!copyBitmapFormat(raw, rawLength, rawFormat_) ||
        !copyBitmapFormat(coded, codedLength, codedFormat_) || !plausibleSize(codedHeader())) {
        Deinitialize();
        return 0;
    }
    raw_ = describeRaw(&rawHeader(), static_cast<int>(rawFormat_.size()), kMaxVideoDimension);
    if (raw_.space == RawSpace::kNone) {
        Deinitialize();
        return 0;
    }
    // XvidCodec reads these in open(), and the mode again in close(), so they are set first.
    mode_ = mode;
    bitRate_ = bitRate;
    keySeconds_ = keySeconds;
    frameMs_ = frameMs;
    if (!open(coded, codedLength)) {
        // initialized_ is still false here, so Deinitialize would skip close(); calling it
        // directly releases what a half-finished open() left.
        close();
        Deinitialize();
        return 0;
    }
    initialized_ = true;
    return 1;
}

int VideoCodec::Deinitialize() {
    if (initialized_) {
        close();
        initialized_ = false;
    }
    rawFormat_.clear();
    codedFormat_.clear();
    raw_ = RawLayout{};
    bitRate_ = keySeconds_ = frameMs_ = 0;
    return 1;
}

int VideoCodec::rawImageCapacity() const {
    const std::int64_t stated = rawHeader().biSizeImage;
    // Compared in 64 bits and capped at INT32_MAX. A stated size of 0 with a layout of 230400
    // bytes gives 230400.
    return static_cast<int>(
        std::min<std::int64_t>(std::max<std::int64_t>(stated, raw_.imageBytes), INT32_MAX));
}

std::vector<std::uint8_t> VideoCodec::codedExtra() const {
    const std::size_t header = sizeof(BITMAPINFOHEADER);
    // With biSize 44 and a 60-byte copy this yields bytes 40 to 43; a biSize below 40 yields
    // nothing, and one beyond the copy stops at its end.
    const std::size_t end = std::min<std::size_t>(
        std::max<std::size_t>(codedHeader().biSize, header), codedFormat_.size());
    return std::vector<std::uint8_t>(codedFormat_.begin() + header, codedFormat_.begin() + end);
}

int VideoCodec::Encode(const void* in, int inLength, void* out, int* outLength, int* keyFrame) {
    if (!initialized_ || mode_ != kEncoder || in == nullptr || out == nullptr ||
        outLength == nullptr || keyFrame == nullptr || *outLength <= 0) {
        return 0;
    }
    // The encoder reads a whole image: a shorter buffer is refused.
    if (inLength < raw_.imageBytes) {
        return 0;
    }
    return encodeFrame(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out),
                       outLength, keyFrame)
               ? 1
               : 0;
}

int VideoCodec::Decode(const void* in, int inLength, void* out, int* outLength, int) {
    if (!initialized_ || mode_ != kDecoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength <= 0) {
        return 0;
    }
    // Wmv3Codec's decodeFrame does not look at the capacity, so room for the whole picture is
    // required here.
    if (*outLength < rawImageCapacity()) {
        return 0;
    }
    return decodeFrame(static_cast<const std::uint8_t*>(in), inLength,
                       static_cast<std::uint8_t*>(out), outLength)
               ? 1
               : 0;
}

}  // namespace parla::media
