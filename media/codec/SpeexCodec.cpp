/*
 * Codes 16-bit PCM to and from Speex, storing each coded frame as one length byte followed by that
 * many bytes. Initialize() checks the formats and builds either an encoder or a decoder, and
 * Encode() and Decode() refuse to run in the other mode. Both share frame_: the encoder gathers
 * partial input there between calls, while the decoder uses it as scratch space for one frame.
 * Deinitialize() serves as normal shutdown and as clean-up for a half-finished Initialize().
 */
#include "media/codec/SpeexCodec.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace parla::media {

SpeexCodec::~SpeexCodec() {
    Deinitialize();
}

int SpeexCodec::Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                           int, int, int) {
    Deinitialize();
    if (initialized_) {
        return 0;
    }
    if (!copyWaveFormat(raw, rawLength, rawFormat_) ||
        !copyWaveFormat(coded, codedLength, codedFormat_)) {
        Deinitialize();
        return 0;
    }
    const WAVEFORMATEX& rf = waveFormat(rawFormat_);
    // 16-bit mono or stereo only: the frame arithmetic below relies on it.
    if ((rf.nChannels != 1 && rf.nChannels != 2) || rf.nBlockAlign != rf.nChannels * 2) {
        Deinitialize();
        return 0;
    }
    const SpeexMode* speexMode = nullptr;
    // Speex frames are 160 samples in narrowband and 320 in wideband; 32000 Hz audio also uses the
    // wideband mode.
    if (rf.nSamplesPerSec == 8000) {
        speexMode = speex_lib_get_mode(SPEEX_MODEID_NB);
    } else if (rf.nSamplesPerSec == 16000 || rf.nSamplesPerSec == 32000) {
        speexMode = speex_lib_get_mode(SPEEX_MODEID_WB);
    } else {
        Deinitialize();
        return 0;
    }
    // Any value other than kEncoder means decoder. This is set before state_ is created because
    // Deinitialize() picks the matching destroy call by it.
    mode_ = mode == kEncoder ? kEncoder : kDecoder;
    if (mode_ == kEncoder) {
        state_ = speex_encoder_init(speexMode);
        if (state_ == nullptr) {
            Deinitialize();
            return 0;
        }
        spx_int32_t rate = static_cast<spx_int32_t>(waveFormat(codedFormat_).nSamplesPerSec);
        speex_encoder_ctl(state_, SPEEX_SET_SAMPLING_RATE, &rate);
        spx_int32_t off = 0;
        speex_encoder_ctl(state_, SPEEX_SET_VBR, &off);
        // The format counts bytes per second and Speex wants bits: 1000 becomes 8000.
        spx_int32_t bitrate =
            static_cast<spx_int32_t>(waveFormat(codedFormat_).nAvgBytesPerSec * 8);
        speex_encoder_ctl(state_, SPEEX_SET_BITRATE, &bitrate);
        spx_int32_t on = 1;
        speex_encoder_ctl(state_, SPEEX_SET_DTX, &on);
        speex_encoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize_);
    } else {
        state_ = speex_decoder_init(speexMode);
        if (state_ == nullptr) {
            Deinitialize();
            return 0;
        }
        spx_int32_t on = 1;
        speex_decoder_ctl(state_, SPEEX_SET_ENH, &on);
        speex_decoder_ctl(state_, SPEEX_GET_FRAME_SIZE, &frameSize_);
        stereo_ = SpeexStereoState SPEEX_STEREO_STATE_INIT;
        stereoCallback_.callback_id = SPEEX_INBAND_STEREO;
        stereoCallback_.func = speex_std_stereo_request_handler;
        // Speex keeps this pointer and updates stereo_ when a frame carries in-band stereo data,
        // so the object must not move while state_ exists.
        stereoCallback_.data = &stereo_;
        speex_decoder_ctl(state_, SPEEX_SET_HANDLER, &stereoCallback_);
    }
    if (frameSize_ <= 0) {
        Deinitialize();
        return 0;
    }
    // Bytes of PCM per frame over all channels: 320 samples take 640 bytes in mono and 1280 in
    // stereo.
    const int frameBytes = rf.nBlockAlign * frameSize_;
    waveFormat(codedFormat_).nBlockAlign = static_cast<std::uint16_t>(frameBytes);
    // The caller's record gets the same value (it holds at least 18 bytes, checked above).
    std::memcpy(static_cast<std::uint8_t*>(coded) + offsetof(WAVEFORMATEX, nBlockAlign),
                &waveFormat(codedFormat_).nBlockAlign, sizeof(std::uint16_t));
    if (static_cast<int>(frame_.size()) < frameBytes) {
        frame_.assign(frameBytes, 0);
    }
    frameFill_ = 0;
    speex_bits_init(&bits_);
    bitsReady_ = true;
    // Set last, so no coding call gets through before the state, the buffer and bits_ are all
    // ready.
    initialized_ = true;
    return 1;
}

// May be called repeatedly or when nothing is open; it returns 1 either way.
int SpeexCodec::Deinitialize() {
    // bits_ has its own flag because Initialize() can fail after creating state_ but before bits_
    // is set up.
    if (bitsReady_) {
        speex_bits_destroy(&bits_);
        bitsReady_ = false;
    }
    if (state_ != nullptr) {
        if (mode_ == kEncoder) {
            speex_encoder_destroy(state_);
        } else {
            speex_decoder_destroy(state_);
        }
        state_ = nullptr;
    }
    rawFormat_.clear();
    codedFormat_.clear();
    frame_ = {};
    frameFill_ = 0;
    frameSize_ = 0;
    initialized_ = false;
    return 1;
}

// Input may be of any length. With 640-byte frames, 1000 bytes yield one coded frame and leave 360
// in frame_; the next 280 bytes complete the second. On return *outLength counts the coded bytes,
// even if a frame did not fit and the result is 0.
int SpeexCodec::Encode(const void* in, int inLength, void* out, int* outLength, int*) {
    if (!initialized_ || mode_ != kEncoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength < 0 || *outLength < 0) {
        return 0;
    }
    const WAVEFORMATEX& rf = waveFormat(rawFormat_);
    const int frameBytes = rf.nBlockAlign * frameSize_;
    const auto* src = static_cast<const std::uint8_t*>(in);
    auto* dst = static_cast<std::uint8_t*>(out);
    const int capacity = *outLength;
    int written = 0;
    int used = 0;
    while (used < inLength) {
        const int take = std::min(inLength - used, frameBytes - frameFill_);
        std::memcpy(frame_.data() + frameFill_, src + used, take);
        frameFill_ += take;
        used += take;
        // The input ran out in mid-frame; what was gathered waits for the next call.
        if (frameFill_ < frameBytes) {
            break;
        }
        frameFill_ = 0;
        auto* samples = reinterpret_cast<spx_int16_t*>(frame_.data());
        speex_bits_reset(&bits_);
        if (rf.nChannels == 2) {
            // Must come before speex_encode_int: it writes the stereo data into bits_ and mixes
            // samples down to mono in place, which is what the encoder expects.
            speex_encode_stereo_int(samples, frameSize_, &bits_);
        }
        speex_encode_int(state_, samples, &bits_);
        const int n = speex_bits_nbytes(&bits_);
        // A frame must fit its length byte and the caller's buffer.
        if (n > 255 || written + 1 + n > capacity) {
            *outLength = written;
            return 0;
        }
        // The payload goes one byte further on, leaving room for its length. A 38-byte frame moves
        // written on by 39.
        speex_bits_write(&bits_, reinterpret_cast<char*>(dst + written + 1), n);
        dst[written] = static_cast<std::uint8_t>(n);
        written += n + 1;
    }
    *outLength = written;
    return 1;
}

// Null bits ask Speex to conceal a lost frame. Returns false at the end of the stream or on
// corrupt data.
bool SpeexCodec::decodeFrame(SpeexBits* bits, std::int16_t* pcm) {
    if (speex_decode_int(state_, bits, pcm) != 0) {
        return false;
    }
    if (waveFormat(rawFormat_).nChannels == 2) {
        // Widens mono to stereo in place, so pcm needs room for frameSize_ samples in both
        // channels.
        speex_decode_stereo_int(pcm, frameSize_, &stereo_);
    }
    return true;
}

// Returns 1 once the arguments pass, even if no frame could be decoded; *outLength tells how much
// PCM there is.
int SpeexCodec::Decode(const void* in, int inLength, void* out, int* outLength, int) {
    if (!initialized_ || mode_ != kDecoder || out == nullptr || outLength == nullptr ||
        *outLength < 0 || (in != nullptr && inLength < 0)) {
        return 0;
    }
    const int blockAlign = waveFormat(rawFormat_).nBlockAlign;
    const int frameBytes = blockAlign * frameSize_;
    const int capacity = *outLength;
    auto* dst = static_cast<std::uint8_t*>(out);
    auto* scratch = reinterpret_cast<std::int16_t*>(frame_.data());
    int samples = 0;
    if (in == nullptr) {
        // Concealment fills the caller's buffer with whole frames: room for 1500 bytes takes two
        // frames of 640, so 1280 are reported.
        while ((samples + frameSize_) * blockAlign <= capacity) {
            decodeFrame(nullptr, scratch);
            std::memcpy(dst + samples * blockAlign, scratch, frameBytes);
            samples += frameSize_;
        }
    } else {
        const auto* src = static_cast<const std::uint8_t*>(in);
        int pos = 0;
        // Every frame is written whole, so stop before one that would not fit.
        while (pos < inLength && (samples + frameSize_) * blockAlign <= capacity) {
            const int n = src[pos];
            // The length byte promises more than is left, so the cut-off frame is dropped and the
            // frames before it are kept.
            if (inLength - pos - 1 < n) {
                break;
            }
            speex_bits_read_from(&bits_, reinterpret_cast<const char*>(src + pos + 1), n);
            // Steps over the length byte and the payload, to the next frame's length byte.
            pos += n + 1;
            if (!decodeFrame(&bits_, scratch)) {
                break;
            }
            std::memcpy(dst + samples * blockAlign, scratch, frameBytes);
            samples += frameSize_;
        }
    }
    *outLength = samples * blockAlign;
    return 1;
}

}  // namespace parla::media
