// The video codecs behind the codec interface: 'XVID' (xvidcore), 'MP42'
// (libavcodec msmpeg4v2) and 'WMV3' (libavcodec wmv3, decoding only). The base
// checks the arguments and keeps the format copies; the implementations open,
// code and close.
#pragma once

#include <cstdint>
#include <vector>

#include "media/Osmo.h"
#include "media/codec/RawPicture.h"
#include "media/core/Codec.h"

namespace parla::media {

constexpr std::uint32_t kFourccXvid = OSMO_FOURCC('X', 'V', 'I', 'D');
constexpr std::uint32_t kFourccMp42 = OSMO_FOURCC('M', 'P', '4', '2');
constexpr std::uint32_t kFourccWmv3 = OSMO_FOURCC('W', 'M', 'V', '3');

// Format records longer than this are cut to it (colour masks and codec data fit).
constexpr int kMaxVideoFormatBytes = 64 * 1024;
// Frames of more than this many pixels are refused before anything is allocated.
constexpr int kMaxVideoDimension = 4096;
constexpr int kMaxFrameMs = 1000;

class VideoCodec : public Codec {
  public:
    explicit VideoCodec(std::uint32_t fourcc) : fourcc_(fourcc) {}

    // a = bit rate (bits/s), b = key-frame interval in seconds, c = frame interval in ms.
    int Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength, int a,
                   int b, int c) final;
    int Deinitialize() final;
    int Decode(const void* in, int inLength, void* out, int* outLength, int flags) final;
    int Encode(const void* in, int inLength, void* out, int* outLength, int* keyFrame) final;

    std::uint32_t fourcc() const { return fourcc_; }
    const BITMAPINFOHEADER& rawHeader() const {
        return *reinterpret_cast<const BITMAPINFOHEADER*>(rawFormat_.data());
    }
    const BITMAPINFOHEADER& codedHeader() const {
        return *reinterpret_cast<const BITMAPINFOHEADER*>(codedFormat_.data());
    }
    const RawLayout& rawLayout() const { return raw_; }
    // Bytes a decoded picture needs: the larger of biSizeImage and what the layout fills.
    int rawImageCapacity() const;

  protected:
    // Called with both copies made and the layout known; false fails Initialize.
    // coded: the caller's record (the encoder may write back into it).
    virtual bool open(void* coded, int codedLength) = 0;
    virtual void close() = 0;
    // *outLength: capacity in, bytes out. Nothing changes on false.
    virtual bool encodeFrame(const std::uint8_t* image, std::uint8_t* out, int* outLength,
                             int* keyFrame) = 0;
    // *imageLength: capacity in; what the implementation reports out.
    virtual bool decodeFrame(const std::uint8_t* frame, int frameLength, std::uint8_t* image,
                             int* imageLength) = 0;

    // Codec data behind the coded header's 40 bytes (up to its biSize).
    std::vector<std::uint8_t> codedExtra() const;

    int bitRate_ = 0;
    int keySeconds_ = 0;
    int frameMs_ = 0;

  private:
    const std::uint32_t fourcc_;
    RawLayout raw_{};
};

// A new codec for the four-character code; null for any other or without memory.
VideoCodec* createVideoCodec(std::uint32_t fourcc);

}  // namespace parla::media
