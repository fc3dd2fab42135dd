/*
 * Encodes raw images to coded pictures and decodes them back with libavcodec, converting layout
 * and size with libswscale. Encoding fills one reused YUV 4:2:0 picture from the image and expects
 * one packet for it; decoding sends one packet and writes the resulting picture into the caller's
 * image. The converter keeps a scaling context for each direction, reused while sizes and formats
 * stay the same. Both coders must be opened first, and a failed open leaves them closed.
 */
#include "media/codec/AvVideo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/rational.h>
#include <libswscale/swscale.h>
}

#include <cstring>

#include "media/codec/VideoCodec.h"

namespace parla::media {
namespace {

AVPixelFormat rawPixelFormat(RawSpace space) {
    switch (space) {
        case RawSpace::kRgb555:
            return AV_PIX_FMT_RGB555LE;
        case RawSpace::kRgb565:
            return AV_PIX_FMT_RGB565LE;
        case RawSpace::kBgr24:
            return AV_PIX_FMT_BGR24;
        case RawSpace::kBgra32:
            // BGR0 treats the fourth byte as padding, so no alpha takes part in the conversion.
            return AV_PIX_FMT_BGR0;
        case RawSpace::kI420:
        case RawSpace::kYv12:
            // Both planar layouts share one pixel format; rawPlanes accounts for their different
            // chroma order.
            return AV_PIX_FMT_YUV420P;
        case RawSpace::kYuy2:
            return AV_PIX_FMT_YUYV422;
        case RawSpace::kYvyu:
            return AV_PIX_FMT_YVYU422;
        case RawSpace::kUyvy:
            return AV_PIX_FMT_UYVY422;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// Plane pointers and strides of a raw image; bottom-up rows are walked from
// the last row in memory with a negative stride.
void rawPlanes(const RawLayout& l, const std::uint8_t* image, std::uint8_t* data[4],
               int linesize[4]) {
    // The same helper serves reading and writing. toPicture only reads through these pointers,
    // while fromPicture passes an image that may be written.
    auto* base = const_cast<std::uint8_t*>(image);
    for (int i = 0; i < 4; ++i) {
        data[i] = nullptr;
        linesize[i] = 0;
    }
    if (l.space == RawSpace::kI420 || l.space == RawSpace::kYv12) {
        // Chroma sizes round up for odd dimensions. A 5 x 3 image has 15 luma bytes and chroma
        // planes of 3 x 2, so the second plane starts at 15 and the third at 21.
        const int cw = (l.width + 1) / 2;
        const int ch = (l.height + 1) / 2;
        data[0] = base;
        linesize[0] = l.width;
        data[1] = base + static_cast<std::size_t>(l.width) * l.height;
        data[2] = data[1] + static_cast<std::size_t>(cw) * ch;
        linesize[1] = linesize[2] = cw;
        if (l.space == RawSpace::kYv12) {
            // YV12 stores V before U, but the pixel format expects U in data[1].
            std::swap(data[1], data[2]);
        }
    } else if (l.bottomUp) {
        // With 4 rows of 8 bytes, the top row starts at byte 24 and the stride of -8 leads to
        // bytes 16, 8 and 0.
        data[0] = base + static_cast<std::size_t>(l.height - 1) * l.stride;
        linesize[0] = -l.stride;
    } else {
        data[0] = base;
        linesize[0] = l.stride;
    }
}

}  // namespace

AvPictureConverter::~AvPictureConverter() {
    // Both calls accept null, so a direction that was never used needs no check.
    sws_freeContext(in_);
    sws_freeContext(out_);
}

bool AvPictureConverter::toPicture(const std::uint8_t* image, const RawLayout& raw,
                                   AVFrame* picture) {
    const AVPixelFormat format = rawPixelFormat(raw.space);
    if (format == AV_PIX_FMT_NONE) {
        return false;
    }
    // Returns the old context if nothing changed, and otherwise frees it and makes a new one. The
    // result must therefore replace in_, even when it is null.
    in_ = sws_getCachedContext(in_, raw.width, raw.height, format, picture->width, picture->height,
                               static_cast<AVPixelFormat>(picture->format), SWS_BILINEAR, nullptr,
                               nullptr, nullptr);
    if (in_ == nullptr) {
        return false;
    }
    std::uint8_t* data[4];
    int linesize[4];
    rawPlanes(raw, image, data, linesize);
    return sws_scale(in_, data, linesize, 0, raw.height, picture->data, picture->linesize) > 0;
}

bool AvPictureConverter::fromPicture(const AVFrame* picture, const RawLayout& raw,
                                     std::uint8_t* image) {
    const AVPixelFormat format = rawPixelFormat(raw.space);
    // The size comes from the decoded stream and may differ from the raw layout; the picture is
    // then scaled to fit. The limits stop extreme sizes before a scaler is built.
    if (format == AV_PIX_FMT_NONE || picture->width <= 0 || picture->height <= 0 ||
        picture->width > kMaxVideoDimension || picture->height > kMaxVideoDimension) {
        return false;
    }
    out_ = sws_getCachedContext(out_, picture->width, picture->height,
                                static_cast<AVPixelFormat>(picture->format), raw.width, raw.height,
                                format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (out_ == nullptr) {
        return false;
    }
    std::uint8_t* data[4];
    int linesize[4];
    rawPlanes(raw, image, data, linesize);
    return sws_scale(out_, picture->data, picture->linesize, 0, picture->height, data, linesize) >
           0;
}

bool AvVideoEncoder::open(const AvEncoderSettings& s) {
    close();
    const AVCodec* codec = avcodec_find_encoder(static_cast<AVCodecID>(s.codecId));
    if (codec == nullptr || s.frameMs <= 0) {
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || picture_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    context_->width = s.width;
    context_->height = s.height;
    context_->pix_fmt = AV_PIX_FMT_YUV420P;
    context_->time_base = av_make_q(s.frameMs, 1000);
    // A time base unit is one picture: 40 ms gives 40/1000, reduced to 1/25, and its inverse is
    // the frame rate of 25.
    av_reduce(&context_->time_base.num, &context_->time_base.den, s.frameMs, 1000, 1000);
    context_->framerate = av_inv_q(context_->time_base);
    context_->bit_rate = s.bitRate;
    // An interval of 0 or less becomes 1, which makes every picture a key picture.
    context_->gop_size = s.keyInterval > 0 ? s.keyInterval : 1;
    // B-frames would make the codec hold pictures back, but encode expects a packet right after
    // each picture. A single thread avoids the delay of frame threading as well.
    context_->max_b_frames = 0;
    context_->thread_count = 1;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        close();
        return false;
    }
    // The codec's input format and size are fixed here; encode converts every image to them.
    picture_->format = AV_PIX_FMT_YUV420P;
    picture_->width = s.width;
    picture_->height = s.height;
    if (av_frame_get_buffer(picture_, 0) < 0) {
        close();
        return false;
    }
    pts_ = 0;
    return true;
}

void AvVideoEncoder::close() {
    avcodec_free_context(&context_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
}

bool AvVideoEncoder::encode(const std::uint8_t* image, const RawLayout& raw, std::uint8_t* out,
                            int* outLength, int* keyFrame) {
    // The codec may still refer to the last picture's buffer. Making it writable gives us a
    // separate copy in that case, so the new image can't overwrite data in use.
    if (context_ == nullptr || av_frame_make_writable(picture_) < 0 ||
        !converter_.toPicture(image, raw, picture_)) {
        return false;
    }
    // Counts pictures, not milliseconds, in line with the time base.
    picture_->pts = pts_++;
    if (avcodec_send_frame(context_, picture_) < 0) {
        return false;
    }
    if (avcodec_receive_packet(context_, packet_) < 0) {
        return false;
    }
    // *outLength is the capacity on entry. If the packet is larger, nothing is copied, both
    // outputs keep their values and the packet is dropped, so the buffer must be large enough
    // beforehand.
    const bool fits = packet_->size <= *outLength;
    if (fits) {
        std::memcpy(out, packet_->data, packet_->size);
        *outLength = packet_->size;
        *keyFrame = (packet_->flags & AV_PKT_FLAG_KEY) != 0 ? 1 : 0;
    }
    av_packet_unref(packet_);
    return fits;
}

bool AvVideoDecoder::open(int codecId, int width, int height,
                          const std::vector<std::uint8_t>& extradata) {
    close();
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
    if (codec == nullptr) {
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || picture_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    // Set before opening, since some formats don't carry the picture size in their own data.
    context_->width = context_->coded_width = width;
    context_->height = context_->coded_height = height;
    // Frame threading would return pictures some packets late, while decode looks for the picture
    // right after sending.
    context_->thread_count = 1;
    if (!extradata.empty()) {
        // Freed by the context, hence libav's allocator; the zeroed padding covers reads past the
        // end.
        context_->extradata =
            static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context_->extradata == nullptr) {
            close();
            return false;
        }
        std::memcpy(context_->extradata, extradata.data(), extradata.size());
        context_->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        close();
        return false;
    }
    return true;
}

void AvVideoDecoder::close() {
    // The converter is left alone: its cached contexts adapt themselves if the next stream has
    // another size or format.
    avcodec_free_context(&context_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
}

bool AvVideoDecoder::decode(const std::uint8_t* data, int length, const RawLayout& raw,
                            std::uint8_t* image) {
    if (context_ == nullptr || length <= 0) {
        return false;
    }
    // A packet of our own: libavcodec reads past the end into its zeroed padding.
    if (av_new_packet(packet_, length) < 0) {
        return false;
    }
    std::memcpy(packet_->data, data, length);
    const int sent = avcodec_send_packet(context_, packet_);
    // Releases our reference whether or not the codec took the packet, so packet_ is empty for the
    // next call.
    av_packet_unref(packet_);
    if (sent < 0) {
        return false;
    }
    bool got = false;
    // Reads until the codec has no more pictures. If one packet yields several, each overwrites
    // the image and the last one stays.
    while (avcodec_receive_frame(context_, picture_) >= 0) {
        got = converter_.fromPicture(picture_, raw, image);
        av_frame_unref(picture_);
    }
    // False also covers a packet that was accepted but completed no picture; the image is then
    // unchanged.
    return got;
}

}  // namespace parla::media
