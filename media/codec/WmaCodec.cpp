/*
 * Drives libavcodec's Windows Media audio codecs through an encoder and a decoder object, of which
 * Initialize opens one. The coded record's format tag picks the codec, and both records are copied
 * first because the later steps work from the copies. Encode and Decode check the mode and
 * arguments, then hand over to the object through codecCall.
 */
#include "media/codec/WmaCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstring>

namespace parla::media {

int WmaCodec::Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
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
    // Any mode other than kEncoder is taken as decoding.
    mode_ = mode == kEncoder ? kEncoder : kDecoder;
    const int tag = waveFormat(codedFormat_).wFormatTag;
    AVCodecID id = AV_CODEC_ID_NONE;
    if (tag == kTagWma2) {
        id = AV_CODEC_ID_WMAV2;
    } else if (tag == kTagWmaPro) {
        id = AV_CODEC_ID_WMAPRO;
    } else if (tag == kTagWmaVoice) {
        id = AV_CODEC_ID_WMAVOICE;
    } else {
        Deinitialize();
        return 0;
    }
    initialized_ = true;
    if (mode_ == kEncoder) {
        // Only WMA 2 has an encoder here; the others fail as an absent object would.
        const AVCodec* codec = tag == kTagWma2 ? avcodec_find_encoder(id) : nullptr;
        if (!encoder_.open(codec, waveFormat(rawFormat_), waveFormat(codedFormat_))) {
            Deinitialize();
            return 0;
        }
        // The header is edited in a separate value because codedFormat_ is resized below. With 10
        // bytes of extradata, cbSize becomes 10 and the copy is the header plus those 10 bytes.
        WAVEFORMATEX head = waveFormat(codedFormat_);
        head.nBlockAlign = static_cast<std::uint16_t>(encoder_.blockAlign());
        const auto& extra = encoder_.extradata();
        head.cbSize = static_cast<std::uint16_t>(extra.size());
        codedFormat_.resize(sizeof head);
        std::memcpy(codedFormat_.data(), &head, sizeof head);
        codedFormat_.insert(codedFormat_.end(), extra.begin(), extra.end());
        WAVEFORMATEX caller;
        std::memcpy(&caller, coded, sizeof caller);
        // Room is the smaller of the caller's cbSize and the bytes behind its header: cbSize 10
        // with 12 bytes there gives 10. If the extradata needs more, the caller's record stays
        // unchanged and Initialize still succeeds.
        const std::size_t room =
            std::min<std::size_t>(caller.cbSize, codedLength - sizeof(WAVEFORMATEX));
        if (room >= extra.size()) {
            std::memcpy(coded, codedFormat_.data(), codedFormat_.size());
        }
    } else {
        if (!decoder_.open(avcodec_find_decoder(id), codedFormat_, waveFormat(rawFormat_))) {
            Deinitialize();
            return 0;
        }
    }
    return 1;
}

int WmaCodec::Deinitialize() {
    // Both are closed whatever the mode, and also on the first Initialize, before either was
    // opened.
    encoder_.close();
    decoder_.close();
    rawFormat_.clear();
    codedFormat_.clear();
    initialized_ = false;
    return 1;
}

int WmaCodec::Encode(const void* in, int inLength, void* out, int* outLength, int*) {
    if (!initialized_ || mode_ != kEncoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength < 0 || *outLength < 0) {
        return 0;
    }
    return codecCall(encoder_, &AvAudioEncoder::encode, in, inLength, out, outLength);
}

int WmaCodec::Decode(const void* in, int inLength, void* out, int* outLength, int) {
    if (!initialized_ || mode_ != kDecoder || in == nullptr || out == nullptr ||
        outLength == nullptr || inLength < 0 || *outLength < 0) {
        return 0;
    }
    return codecCall(decoder_, &AvAudioDecoder::decode, in, inLength, out, outLength);
}

}  // namespace parla::media
