// Audio coding through libavcodec: an encoder fed with interleaved PCM of the
// raw format, and a decoder that hands out interleaved PCM of the raw format.
// Both convert sample format, rate and channels with libswresample.
#pragma once

#include <cstdint>
#include <vector>

#include "media/Osmo.h"

struct AVCodec;
struct AVCodecContext;
struct AVCodecParserContext;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
struct SwrContext;

namespace parla::media {

class AvAudioEncoder {
  public:
    AvAudioEncoder() = default;
    ~AvAudioEncoder() { close(); }
    AvAudioEncoder(const AvAudioEncoder&) = delete;
    AvAudioEncoder& operator=(const AvAudioEncoder&) = delete;

    // raw: interleaved PCM (8 or 16 bit); coded: rate, channels, bit rate (average bytes x 8).
    bool open(const AVCodec* codec, const WAVEFORMATEX& raw, const WAVEFORMATEX& coded);
    void close();
    bool isOpen() const { return context_ != nullptr; }

    // Converts pcm and encodes every whole codec frame; samples short of a
    // frame wait for the next call. Coded bytes that do not fit out wait too.
    // Returns false on a codec error. *written: bytes placed in out.
    bool encode(const std::uint8_t* pcm, int length, std::uint8_t* out, int capacity, int* written);
    // Raw bytes that wait for the rest of a frame.
    int pendingRawBytes() const;

    const std::vector<std::uint8_t>& extradata() const { return extradata_; }
    int blockAlign() const;

  private:
    bool drainPackets();

    AVCodecContext* context_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int rawBlockAlign_ = 0;
    int rawRate_ = 0;
    int frameSamples_ = 0;
    std::vector<std::uint8_t> pendingOut_;
    std::vector<std::uint8_t> extradata_;
};

class AvAudioDecoder {
  public:
    AvAudioDecoder() = default;
    ~AvAudioDecoder() { close(); }
    AvAudioDecoder(const AvAudioDecoder&) = delete;
    AvAudioDecoder& operator=(const AvAudioDecoder&) = delete;

    // coded: the coded format with its extra bytes (codec set-up data);
    // raw: the PCM to produce.
    bool open(const AVCodec* codec, const std::vector<std::uint8_t>& coded,
              const WAVEFORMATEX& raw);
    void close();
    bool isOpen() const { return context_ != nullptr; }

    // Decodes what the data completes; PCM beyond the capacity waits for the next call.
    bool decode(const std::uint8_t* data, int length, std::uint8_t* out, int capacity,
                int* written);

  private:
    bool sendPacket(const std::uint8_t* data, int length);
    bool convertFrame();

    AVCodecContext* context_ = nullptr;
    AVCodecParserContext* parser_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    WAVEFORMATEX raw_{};
    int blockAlign_ = 0;  // coded packet size for block codecs, 0 otherwise
    std::vector<std::uint8_t> pendingOut_;
};

// Sample format of a PCM record: 8-bit unsigned or 16-bit signed; false for others.
bool pcmSampleFormat(const WAVEFORMATEX& format, int* avSampleFormat);

// One encode or decode call behind the codec interface: *outLength is the
// capacity on entry and the bytes written on return; 1 on success, 0 on error.
template <typename Coder, typename Step>
int codecCall(Coder& coder, Step step, const void* in, int inLength, void* out, int* outLength) {
    int written = 0;
    const bool ok = (coder.*step)(static_cast<const std::uint8_t*>(in), inLength,
                                  static_cast<std::uint8_t*>(out), *outLength, &written);
    *outLength = written;
    return ok ? 1 : 0;
}

}  // namespace parla::media
