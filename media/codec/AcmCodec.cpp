/*
 * Maps a wave format tag to a libavcodec codec and runs one coder, an encoder or a decoder, behind
 * the common codec interface. Initialize copies both format records, picks the direction and opens
 * the matching coder; Encode and Decode then refuse calls made before that or for the other
 * direction. The copies stay in the object until Deinitialize, which also closes both coders and
 * is used to undo a failed start.
 */
#include "media/codec/AcmCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace parla::media {
namespace {

constexpr int kTagPcm = 1;
constexpr int kTagMsAdpcm = 2;
constexpr int kTagALaw = 6;
constexpr int kTagMuLaw = 7;
constexpr int kTagImaAdpcm = 0x11;
constexpr int kTagGsm610 = 0x31;
constexpr int kTagMp3 = 85;

// Only PCM needs the sample width to choose a codec; the other tags decide alone. AV_CODEC_ID_NONE
// makes both finders return null, which the coders' open calls reject.
AVCodecID codecIdFor(const WAVEFORMATEX& coded) {
    switch (coded.wFormatTag) {
        case kTagPcm:
            if (coded.wBitsPerSample == 8) {
                return AV_CODEC_ID_PCM_U8;
            }
            return coded.wBitsPerSample == 16 ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_NONE;
        case kTagMsAdpcm:
            return AV_CODEC_ID_ADPCM_MS;
        case kTagALaw:
            return AV_CODEC_ID_PCM_ALAW;
        case kTagMuLaw:
            return AV_CODEC_ID_PCM_MULAW;
        case kTagImaAdpcm:
            return AV_CODEC_ID_ADPCM_IMA_WAV;
        case kTagGsm610:
            return AV_CODEC_ID_GSM_MS;
        case kTagMp3:
            return AV_CODEC_ID_MP3;
        default:
            return AV_CODEC_ID_NONE;
    }
}

const AVCodec* findEncoder(const WAVEFORMATEX& coded) {
    // MP3 encoding asks for LAME by name, so the result is null when libavcodec was built without
    // it, even if another MP3 encoder is present.
    if (coded.wFormatTag == kTagMp3) {
        return avcodec_find_encoder_by_name("libmp3lame");
    }
    const AVCodecID id = codecIdFor(coded);
    return id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
}

const AVCodec* findDecoder(const WAVEFORMATEX& coded) {
    const AVCodecID id = codecIdFor(coded);
    return id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
}

}  // namespace

int AcmCodec::Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                         int, int, int) {
    Deinitialize();
    if (initialized_) {
        return 0;
    }
    if (raw == nullptr || coded == nullptr || rawLength <= 0 || codedLength <= 0 ||
        !copyWaveFormat(raw, rawLength, rawFormat_) ||
        !copyWaveFormat(coded, codedLength, codedFormat_)) {
        Deinitialize();
        return 0;
    }
    // Any mode other than kEncoder means decoding.
    mode_ = mode == kEncoder ? kEncoder : kDecoder;
    initialized_ = true;
    // The decoder gets the whole coded copy, since the extra bytes behind the record hold codec
    // set-up data; the encoder needs only the fixed fields.
    const bool opened = mode_ == kEncoder
                            ? encoder_.open(findEncoder(waveFormat(codedFormat_)),
                                            waveFormat(rawFormat_), waveFormat(codedFormat_))
                            : decoder_.open(findDecoder(waveFormat(codedFormat_)), codedFormat_,
                                            waveFormat(rawFormat_));
    if (!opened) {
        Deinitialize();
        return 0;
    }
    return 1;
}

int AcmCodec::Deinitialize() {
    encoder_.close();
    decoder_.close();
    rawFormat_.clear();
    codedFormat_.clear();
    initialized_ = false;
    return 1;
}

int AcmCodec::Encode(const void* in, int inLength, void* out, int* outLength, int*) {
    if (!initialized_ || mode_ != kEncoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength < 0 || *outLength < 0) {
        return 0;
    }
    // Waiting samples are counted as raw bytes, so they can be added to inLength. A refused call
    // leaves the encoder's state and *outLength untouched.
    if (encoder_.pendingRawBytes() + inLength > kCarryBytes) {
        return 0;  // the carried bytes and the new ones must stay below the carry size
    }
    return codecCall(encoder_, &AvAudioEncoder::encode, in, inLength, out, outLength);
}

int AcmCodec::Decode(const void* in, int inLength, void* out, int* outLength, int) {
    if (!initialized_ || mode_ != kDecoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength < 0 || *outLength < 0) {
        return 0;
    }
    return codecCall(decoder_, &AvAudioDecoder::decode, in, inLength, out, outLength);
}

}  // namespace parla::media
