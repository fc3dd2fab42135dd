/*
 * Encodes PCM to coded bytes and decodes coded bytes to PCM with libavcodec, resampling on the PCM
 * side. The encoder path runs from the resampler into a sample FIFO, then in codec-sized frames
 * through the codec; the decoder path cuts the input into packets, decodes them and resamples each
 * frame. Both end in a pending byte buffer, from which a call hands out as much as fits. A
 * successful open must come first, and close drops everything still waiting.
 */
#include "media/codec/AvAudio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>

namespace parla::media {
namespace {

// Codec output waiting for room is bounded; beyond it the oldest bytes go.
constexpr std::size_t kMaxPending = 1 << 20;

// Keeps the newest bytes: with 1,048,000 waiting, adding 1,000 passes the limit of 1,048,576 by
// 424, so the 424 oldest are erased.
void appendBounded(std::vector<std::uint8_t>& pending, const std::uint8_t* data, int length) {
    pending.insert(pending.end(), data, data + length);
    if (pending.size() > kMaxPending) {
        pending.erase(pending.begin(), pending.end() - kMaxPending);
    }
}

// Hands out bytes in the order they were produced and keeps the rest. A capacity of 0 takes
// nothing and loses nothing.
int takePending(std::vector<std::uint8_t>& pending, std::uint8_t* out, int capacity) {
    const int n = std::min<int>(capacity, static_cast<int>(pending.size()));
    if (n <= 0) {
        return 0;
    }
    std::memcpy(out, pending.data(), n);
    pending.erase(pending.begin(), pending.begin() + n);
    return n;
}

// Returns a ready resampler that the caller must free, or null. Both layouts are the default ones
// for their channel counts.
SwrContext* makeResampler(int outChannels, AVSampleFormat outFormat, int outRate, int inChannels,
                          AVSampleFormat inFormat, int inRate) {
    AVChannelLayout outLayout, inLayout;
    av_channel_layout_default(&outLayout, outChannels);
    av_channel_layout_default(&inLayout, inChannels);
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate, 0,
                            nullptr) < 0 ||
        swr_init(swr) < 0) {
        // swr_free also sets swr to null, so the shared exit below returns null after a failure.
        swr_free(&swr);
    }
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    return swr;
}

}  // namespace

bool pcmSampleFormat(const WAVEFORMATEX& format, int* avSampleFormat) {
    // The limits keep later divisions and buffer sizes sane: no zero channels or rate, at most 8
    // channels and 384000 Hz.
    if (format.wFormatTag != 1 || format.nChannels == 0 || format.nChannels > 8 ||
        format.nSamplesPerSec == 0 || format.nSamplesPerSec > 384000) {
        return false;
    }
    if (format.wBitsPerSample == 8 && format.nBlockAlign == format.nChannels) {
        *avSampleFormat = AV_SAMPLE_FMT_U8;
        return true;
    }
    // The block size must agree with the other fields, since buffer sizes are computed from it:
    // 16-bit stereo needs exactly 4 bytes.
    if (format.wBitsPerSample == 16 && format.nBlockAlign == format.nChannels * 2) {
        *avSampleFormat = AV_SAMPLE_FMT_S16;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

bool AvAudioEncoder::open(const AVCodec* codec, const WAVEFORMATEX& raw,
                          const WAVEFORMATEX& coded) {
    // Starts from a closed state, so reopening neither leaks the old objects nor mixes old waiting
    // bytes into the new stream.
    close();
    int rawFormat = 0;
    if (codec == nullptr || !pcmSampleFormat(raw, &rawFormat) || coded.nChannels == 0 ||
        coded.nChannels > 8 || coded.nSamplesPerSec == 0) {
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) {
        return false;
    }
    // Takes the first sample format the codec lists, and 16-bit if it lists none. The resampler
    // converts to it, so callers needn't know which one it is.
    const AVSampleFormat codecFormat =
        codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    context_->sample_fmt = codecFormat;
    context_->sample_rate = static_cast<int>(coded.nSamplesPerSec);
    av_channel_layout_default(&context_->ch_layout, coded.nChannels);
    // The record gives bytes a second: 16000 become 128000 bits a second.
    context_->bit_rate = static_cast<std::int64_t>(coded.nAvgBytesPerSec) * 8;
    if (coded.nBlockAlign > 0) {
        context_->block_align = coded.nBlockAlign;
    }
    if (coded.wBitsPerSample > 0) {
        context_->bits_per_coded_sample = coded.wBitsPerSample;
    }
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        close();
        return false;
    }
    // Created after the codec is open, so that it converts to the rate and format the context
    // really uses.
    resampler_ =
        makeResampler(coded.nChannels, codecFormat, context_->sample_rate, raw.nChannels,
                      static_cast<AVSampleFormat>(rawFormat), static_cast<int>(raw.nSamplesPerSec));
    // 4096 samples is only the starting size; encode enlarges the FIFO before it writes.
    fifo_ = av_audio_fifo_alloc(codecFormat, coded.nChannels, 4096);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (resampler_ == nullptr || fifo_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    rawBlockAlign_ = raw.nBlockAlign;
    rawRate_ = static_cast<int>(raw.nSamplesPerSec);
    // 0: the codec takes any number of samples (PCM-like); each call then
    // encodes everything it got.
    frameSamples_ = context_->frame_size > 0 ? context_->frame_size : 0;
    // Some codecs produce set-up data while opening. The copy lets callers read it without
    // touching the context.
    if (context_->extradata != nullptr && context_->extradata_size > 0) {
        extradata_.assign(context_->extradata, context_->extradata + context_->extradata_size);
    }
    return true;
}

void AvAudioEncoder::close() {
    // The libav free calls that take the address of a pointer accept null and reset it, so close
    // works on a half-opened encoder and can be repeated.
    avcodec_free_context(&context_);
    swr_free(&resampler_);
    if (fifo_ != nullptr) {
        // This call gets the pointer by value, so it has to be reset by hand.
        av_audio_fifo_free(fifo_);
        fifo_ = nullptr;
    }
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pendingOut_.clear();
    extradata_.clear();
}

int AvAudioEncoder::blockAlign() const {
    return context_ != nullptr ? context_->block_align : 0;
}

int AvAudioEncoder::pendingRawBytes() const {
    if (fifo_ == nullptr || context_ == nullptr) {
        return 0;
    }
    const std::int64_t samples = av_audio_fifo_size(fifo_);
    // The FIFO holds samples at the coded rate, so they are scaled back to the raw rate first.
    // With 576 samples at 44100 Hz from 22050 Hz mono 16-bit input, that is 288 samples or 576
    // bytes. Coded bytes waiting for output are not counted.
    return static_cast<int>(samples * rawRate_ / context_->sample_rate * rawBlockAlign_);
}

// Moves every finished packet into the pending bytes. One frame may yield none or several, so it
// reads until the codec asks for more input, which counts as success.
bool AvAudioEncoder::drainPackets() {
    for (;;) {
        const int r = avcodec_receive_packet(context_, packet_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            return false;
        }
        appendBounded(pendingOut_, packet_->data, packet_->size);
        av_packet_unref(packet_);
    }
}

bool AvAudioEncoder::encode(const std::uint8_t* pcm, int length, std::uint8_t* out, int capacity,
                            int* written) {
    *written = 0;
    if (context_ == nullptr) {
        return false;
    }
    // Counts whole blocks: 4096 bytes at 4 bytes a block are 1024 samples. Bytes after the last
    // whole block are not converted or carried over.
    const int inSamples = length / rawBlockAlign_;
    if (inSamples > 0) {
        // An upper bound that includes samples still held inside the resampler, so the buffers
        // below can take everything it returns.
        const int outMax = swr_get_out_samples(resampler_, inSamples);
        if (outMax < 0 || av_audio_fifo_realloc(fifo_, av_audio_fifo_size(fifo_) + outMax) < 0) {
            return false;
        }
        std::vector<std::uint8_t*> planes(context_->ch_layout.nb_channels);
        std::vector<std::vector<std::uint8_t>> storage(planes.size());
        const bool planar = av_sample_fmt_is_planar(context_->sample_fmt);
        const int bytes = av_get_bytes_per_sample(context_->sample_fmt);
        // Planar formats need one buffer per channel, packed ones a single buffer for all: 1152
        // packed 16-bit stereo samples take one buffer of 1152 x 2 x 2 = 4608 bytes.
        const std::size_t planeCount = planar ? planes.size() : 1;
        for (std::size_t i = 0; i < planeCount; ++i) {
            storage[i].resize(static_cast<std::size_t>(outMax) * bytes *
                              (planar ? 1 : planes.size()));
            planes[i] = storage[i].data();
        }
        // The input is interleaved, so a single plane pointer covers all channels.
        const std::uint8_t* in[1] = {pcm};
        const int got = swr_convert(resampler_, planes.data(), outMax, in, inSamples);
        if (got < 0) {
            return false;
        }
        av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes.data()), got);
    }
    for (;;) {
        const int available = av_audio_fifo_size(fifo_);
        // With a fixed frame size of 1152 and 2500 samples available, the loop encodes two frames
        // and leaves 196 for the next call. Without a fixed size it takes all of them at once.
        const int take = frameSamples_ > 0 ? frameSamples_ : available;
        if (take == 0 || available < take) {
            break;
        }
        // Each frame gets a fresh buffer, because the codec may still hold a reference to the
        // previous one.
        av_frame_unref(frame_);
        frame_->nb_samples = take;
        frame_->format = context_->sample_fmt;
        frame_->sample_rate = context_->sample_rate;
        if (av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout) < 0 ||
            av_frame_get_buffer(frame_, 0) < 0) {
            return false;
        }
        av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), take);
        // Packets are drained after each frame, so the codec has room for the next.
        if (avcodec_send_frame(context_, frame_) < 0 || !drainPackets()) {
            return false;
        }
    }
    *written = takePending(pendingOut_, out, capacity);
    return true;
}

// ---------------------------------------------------------------------------

bool AvAudioDecoder::open(const AVCodec* codec, const std::vector<std::uint8_t>& coded,
                          const WAVEFORMATEX& raw) {
    close();
    int rawFormat = 0;
    if (codec == nullptr || coded.size() < sizeof(WAVEFORMATEX) ||
        !pcmSampleFormat(raw, &rawFormat)) {
        return false;
    }
    WAVEFORMATEX cf;
    // Copied out because the bytes in the vector are untyped; the extra bytes behind the record
    // are handled below.
    std::memcpy(&cf, coded.data(), sizeof cf);
    if (cf.nChannels == 0 || cf.nChannels > 8 || cf.nSamplesPerSec == 0) {
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    if (context_ == nullptr) {
        return false;
    }
    context_->sample_rate = static_cast<int>(cf.nSamplesPerSec);
    av_channel_layout_default(&context_->ch_layout, cf.nChannels);
    context_->bit_rate = static_cast<std::int64_t>(cf.nAvgBytesPerSec) * 8;
    context_->block_align = cf.nBlockAlign;
    context_->bits_per_coded_sample = cf.wBitsPerSample;
    const std::size_t extra = coded.size() - sizeof(WAVEFORMATEX);
    if (extra > 0) {
        // The context owns this block and frees it together with itself, so it must come from
        // libav's allocator. The zeroed padding is needed because codecs may read past the end.
        context_->extradata =
            static_cast<std::uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context_->extradata == nullptr) {
            close();
            return false;
        }
        std::memcpy(context_->extradata, coded.data() + sizeof(WAVEFORMATEX), extra);
        context_->extradata_size = static_cast<int>(extra);
    }
    if (avcodec_open2(context_, codec, nullptr) < 0) {
        close();
        return false;
    }
    // A parser finds packet borders in a byte stream. Where the codec has none, decode cuts by
    // block size, or passes the input whole if that is 0.
    parser_ = av_parser_init(codec->id);
    // Without a parser, block codecs take one block per packet.
    blockAlign_ = parser_ == nullptr ? context_->block_align : 0;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (frame_ == nullptr || packet_ == nullptr) {
        close();
        return false;
    }
    raw_ = raw;
    return true;
}

void AvAudioDecoder::close() {
    if (parser_ != nullptr) {
        av_parser_close(parser_);
        parser_ = nullptr;
    }
    avcodec_free_context(&context_);
    swr_free(&resampler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    pendingOut_.clear();
}

// Converts the current frame to the raw format and appends it to the pending bytes.
bool AvAudioDecoder::convertFrame() {
    // Made at the first frame, because only then are the real sample format, rate and channel
    // count of the stream known.
    if (resampler_ == nullptr) {
        int rawFormat = 0;
        // The result needs no check, since open accepted the same record.
        pcmSampleFormat(raw_, &rawFormat);
        resampler_ =
            makeResampler(raw_.nChannels, static_cast<AVSampleFormat>(rawFormat),
                          static_cast<int>(raw_.nSamplesPerSec), frame_->ch_layout.nb_channels,
                          static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate);
        if (resampler_ == nullptr) {
            return false;
        }
    }
    const int outMax = swr_get_out_samples(resampler_, frame_->nb_samples);
    if (outMax < 0) {
        return false;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(outMax) * raw_.nBlockAlign);
    std::uint8_t* outPlanes[1] = {buffer.data()};
    const int got =
        swr_convert(resampler_, outPlanes, outMax,
                    const_cast<const std::uint8_t**>(frame_->extended_data), frame_->nb_samples);
    if (got < 0) {
        return false;
    }
    // Sized by the samples really produced, which can be fewer than outMax.
    appendBounded(pendingOut_, buffer.data(), got * raw_.nBlockAlign);
    return true;
}

bool AvAudioDecoder::sendPacket(const std::uint8_t* data, int length) {
    // Sends one coded packet and converts every frame it completes. False means an error that ends
    // the decode call; damaged data alone still returns true, so that decoding goes on with the
    // next packet.
    av_packet_unref(packet_);
    // The copy has the padding that libavcodec needs behind the data, which the caller's buffer
    // may lack.
    if (av_new_packet(packet_, length) < 0) {
        return false;
    }
    std::memcpy(packet_->data, data, length);
    const int sent = avcodec_send_packet(context_, packet_);
    // The codec keeps its own reference if it needs one, so ours can go at once.
    av_packet_unref(packet_);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        return sent == AVERROR_INVALIDDATA;  // a damaged packet is skipped
    }
    for (;;) {
        const int r = avcodec_receive_frame(context_, frame_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
            return true;
        }
        if (r < 0) {
            return r == AVERROR_INVALIDDATA;
        }
        const bool ok = convertFrame();
        av_frame_unref(frame_);
        if (!ok) {
            return false;
        }
    }
}

bool AvAudioDecoder::decode(const std::uint8_t* data, int length, std::uint8_t* out, int capacity,
                            int* written) {
    *written = 0;
    if (context_ == nullptr) {
        return false;
    }
    if (parser_ != nullptr) {
        while (length > 0) {
            std::uint8_t* packet = nullptr;
            int packetSize = 0;
            // The parser takes in some bytes and reports a packet only once it has a whole one. An
            // incomplete packet stays inside it, so callers may cut the stream anywhere.
            const int used = av_parser_parse2(parser_, context_, &packet, &packetSize, data, length,
                                              AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) {
                return false;
            }
            data += used;
            length -= used;
            if (packetSize > 0 && !sendPacket(packet, packetSize)) {
                return false;
            }
            // No progress and no packet would repeat forever, so the loop stops here.
            if (used == 0 && packetSize == 0) {
                break;
            }
        }
    } else if (blockAlign_ > 0) {
        // Whole blocks only; a broken tail is ignored.
        for (int pos = 0; pos + blockAlign_ <= length; pos += blockAlign_) {
            // With 1024-byte blocks, 2500 bytes give two packets, at 0 and 1024, and 452 bytes are
            // left.
            if (!sendPacket(data + pos, blockAlign_)) {
                return false;
            }
        }
    } else if (length > 0 && !sendPacket(data, length)) {
        return false;
    }
    *written = takePending(pendingOut_, out, capacity);
    // Success doesn't mean output: *written is 0 while the codec or parser still waits for more
    // input.
    return true;
}

}  // namespace parla::media
