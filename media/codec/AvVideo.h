// Video coding through libavcodec, with libswscale between the caller's raw
// images (any RawLayout, bottom-up RGB included) and the codec's pictures.
#pragma once

#include <cstdint>
#include <vector>

#include "media/codec/RawPicture.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace parla::media {

// Converts between raw images and codec pictures; one cached scaler per direction.
class AvPictureConverter {
  public:
    AvPictureConverter() = default;
    ~AvPictureConverter();
    AvPictureConverter(const AvPictureConverter&) = delete;
    AvPictureConverter& operator=(const AvPictureConverter&) = delete;

    // The raw image into picture (allocated with its format and size).
    bool toPicture(const std::uint8_t* image, const RawLayout& raw, AVFrame* picture);
    // The picture, of any size, into the raw image (scaled to its size).
    bool fromPicture(const AVFrame* picture, const RawLayout& raw, std::uint8_t* image);

  private:
    SwsContext* in_ = nullptr;
    SwsContext* out_ = nullptr;
};

struct AvEncoderSettings {
    int codecId = 0;  // AVCodecID
    int width = 0;
    int height = 0;
    int bitRate = 0;
    int frameMs = 0;
    int keyInterval = 0;  // frames
};

class AvVideoEncoder {
  public:
    AvVideoEncoder() = default;
    ~AvVideoEncoder() { close(); }
    AvVideoEncoder(const AvVideoEncoder&) = delete;
    AvVideoEncoder& operator=(const AvVideoEncoder&) = delete;

    bool open(const AvEncoderSettings& settings);
    void close();
    // One image in, its coded frame out (the encoders used here never delay).
    bool encode(const std::uint8_t* image, const RawLayout& raw, std::uint8_t* out, int* outLength,
                int* keyFrame);

  private:
    AVCodecContext* context_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    AvPictureConverter converter_;
    std::int64_t pts_ = 0;
};

class AvVideoDecoder {
  public:
    AvVideoDecoder() = default;
    ~AvVideoDecoder() { close(); }
    AvVideoDecoder(const AvVideoDecoder&) = delete;
    AvVideoDecoder& operator=(const AvVideoDecoder&) = delete;

    // width, height: the coded size (streams without a sequence header rely on it);
    // extradata: codec set-up data.
    bool open(int codecId, int width, int height, const std::vector<std::uint8_t>& extradata);
    void close();
    // One coded frame in; true when it gave a picture, written into image.
    bool decode(const std::uint8_t* data, int length, const RawLayout& raw, std::uint8_t* image);

  private:
    AVCodecContext* context_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVPacket* packet_ = nullptr;
    AvPictureConverter converter_;
};

}  // namespace parla::media
