// Compressed video samples made in the test (libavcodec's MPEG-4 encoder),
// test pictures, and reading files back with the ffmpeg tools.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media/Osmo.h"

namespace parla::media::test {

// The first letter goes into the lowest byte, so XVID gives 0x44495658. Going through unsigned
// char keeps a char above 127 from spreading its sign over the upper bytes.
inline constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

inline BITMAPINFOHEADER bitmapHeader(int width, int height, int bits,
                                     std::uint32_t compression = 0) {
    BITMAPINFOHEADER h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<std::uint16_t>(bits);
    h.biCompression = compression;
    // Rows are padded to a multiple of 4 bytes: width 5 at 24 bits needs 15 and takes 16. The
    // height must be positive, since it multiplies the size directly.
    h.biSizeImage = static_cast<std::uint32_t>((width * bits / 8 + 3) / 4 * 4 * height);
    return h;
}

// A moving test picture as a 24-bit bottom-up DIB (blue, green, red).
inline std::vector<std::uint8_t> testPicture(int width, int height, int frame) {
    const int stride = (width * 3 + 3) / 4 * 4;
    std::vector<std::uint8_t> dib(static_cast<std::size_t>(stride) * height);
    for (int y = 0; y < height; ++y) {
        // y counts from the top as seen, while the first row in memory is the bottom one.
        std::uint8_t* row = dib.data() + static_cast<std::size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            // The blue checkerboard of 32-pixel squares moves left 4 pixels per frame and so
            // repeats every 16 frames; the green and red gradients stand still.
            const int bx = (x + frame * 4) / 32, by = y / 32;
            row[x * 3 + 0] = static_cast<std::uint8_t>(((bx + by) % 2) * 160 + 40);
            row[x * 3 + 1] = static_cast<std::uint8_t>(y * 255 / height);
            row[x * 3 + 2] = static_cast<std::uint8_t>(x * 255 / width);
        }
    }
    return dib;
}

struct Packet {
    std::vector<std::uint8_t> data;
    bool key = false;
};

// Encodes 24-bit DIBs with libavcodec's MPEG-4 encoder (tagged XVID) or
// its MS-MPEG-4 v2 one.
class SampleEncoder {
  public:
    SampleEncoder(int width, int height, int fps, AVCodecID id = AV_CODEC_ID_MPEG4)
        : width_(width), height_(height) {
        const AVCodec* codec = avcodec_find_encoder(id);
        if (codec == nullptr) {
            throw std::runtime_error("no encoder");
        }
        ctx_ = avcodec_alloc_context3(codec);
        ctx_->width = width;
        ctx_->height = height;
        // One tick is one frame, which is why encode() can raise pts by 1 each time.
        ctx_->time_base = AVRational{1, fps};
        ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
        ctx_->gop_size = 10;
        // Without B-frames the encoder need not wait for later pictures, so the packet for a
        // picture can come out of the same encode() call.
        ctx_->max_b_frames = 0;
        ctx_->bit_rate = 2000000;
        // A low quantizer range keeps coding losses small, so decoded frames can be compared with
        // their source by PSNR.
        ctx_->qmin = 2;
        ctx_->qmax = 4;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            throw std::runtime_error("encoder did not open");
        }
        frame_ = av_frame_alloc();
        frame_->format = ctx_->pix_fmt;
        frame_->width = width;
        frame_->height = height;
        // Allocates by the format, width and height set just above, so those must come first.
        av_frame_get_buffer(frame_, 0);
        // Source and target sizes are equal, so this converts the colour format without scaling
        // the picture.
        sws_ = sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, AV_PIX_FMT_YUV420P,
                              SWS_BICUBIC, nullptr, nullptr, nullptr);
    }
    ~SampleEncoder() {
        sws_freeContext(sws_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    // The destructor frees the raw pointers, so a copy would free them twice.
    SampleEncoder(const SampleEncoder&) = delete;
    SampleEncoder& operator=(const SampleEncoder&) = delete;

    Packet encode(const std::vector<std::uint8_t>& dib) {
        const int stride = (width_ * 3 + 3) / 4 * 4;
        // Bottom-up: start at the last row and walk backwards.
        const std::uint8_t* src[1] = {dib.data() + static_cast<std::size_t>(height_ - 1) * stride};
        // swscale adds the stride after each row, so a negative one leads from the last stored
        // row, the top of the picture, down to its bottom. For width 5 it is -16.
        const int srcStride[1] = {-stride};
        // The encoder may still hold a reference to the previous picture's buffer; this gives the
        // frame its own buffer before sws_scale overwrites it.
        av_frame_make_writable(frame_);
        sws_scale(sws_, src, srcStride, 0, height_, frame_->data, frame_->linesize);
        frame_->pts = pts_++;
        Packet p;
        // A refused frame yields an empty packet instead of an exception.
        if (avcodec_send_frame(ctx_, frame_) < 0) {
            return p;
        }
        AVPacket* pkt = av_packet_alloc();
        // Takes packets until the encoder wants more input. Several are joined into one, which
        // counts as a key frame if one of them does; none leaves data empty.
        while (avcodec_receive_packet(ctx_, pkt) == 0) {
            p.data.insert(p.data.end(), pkt->data, pkt->data + pkt->size);
            p.key = p.key || (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return p;
    }

  private:
    int width_, height_;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::int64_t pts_ = 0;
};

// Standard output of a command, or throws when it cannot be run or fails.
inline std::string runCommand(const std::string& command) {
    // The command goes through the shell, so the caller must quote its arguments. Error output is
    // dropped and does not mix with the result.
    std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int rc = ::pclose(p);
    // pclose() returns a wait status, not the plain exit code: an exit code of 1 appears as 256 in
    // the message.
    if (rc != 0) {
        throw std::runtime_error("failed (" + std::to_string(rc) + "): " + command);
    }
    return out;
}

// The frames of a video file decoded by ffmpeg, as top-down RGB24 frames.
inline std::vector<std::vector<std::uint8_t>> decodeFrames(const std::string& file, int width,
                                                           int height) {
    // The file name stands in single quotes and so must not contain one. The passthrough mode
    // keeps ffmpeg from repeating or dropping frames to even out the rate, so frames match the
    // file one to one.
    const std::string raw =
        runCommand("ffmpeg -nostdin -loglevel error -i '" + file +
                   "' -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt rgb24 -");
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3;
    std::vector<std::vector<std::uint8_t>> frames;
    // ffmpeg is not asked to scale, so width and height must be the file's own, or the cuts fall
    // in the wrong places. An incomplete last frame is left out.
    for (std::size_t pos = 0; pos + frameBytes <= raw.size(); pos += frameBytes) {
        frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(pos),
                            raw.begin() + static_cast<std::ptrdiff_t>(pos + frameBytes));
    }
    return frames;
}

// PSNR in dB of a top-down RGB24 frame against a 24-bit bottom-up DIB.
inline double psnr(const std::vector<std::uint8_t>& rgb, const std::vector<std::uint8_t>& dib,
                   int width, int height) {
    const int stride = (width * 3 + 3) / 4 * 4;
    double sum = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = dib.data() + static_cast<std::size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                // The channel order is reversed between the two: c = 0 is red, byte 0 in the RGB
                // frame and byte 2 in the DIB.
                const double d =
                    rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] - row[x * 3 + (2 - c)];
                sum += d * d;
            }
        }
    }
    const double mse = sum / (static_cast<double>(width) * height * 3);
    // Equal pictures would divide by zero, so 99 stands for them; a mean squared error of 1 gives
    // about 48.1 dB.
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace parla::media::test
