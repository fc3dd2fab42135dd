/*
 * Creates codecs by type number and makes bounded copies of wave format records. The caller owns a
 * codec it gets. Codecs keep such copies, so the caller's memory isn't needed afterwards.
 */
#include "media/codec/AudioCodec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "media/codec/AcmCodec.h"
#include "media/codec/SpeexCodec.h"
#include "media/codec/WmaCodec.h"

namespace parla::media {

Codec* createAudioCodec(int type) {
    switch (type) {
        case kAudioCodecAcm:
            return new (std::nothrow) AcmCodec();
        case kAudioCodecWindowsMedia:
            return new (std::nothrow) WmaCodec();
        case kAudioCodecSpeex:
            return new (std::nothrow) SpeexCodec();
        default:
            return nullptr;
    }
}

bool copyWaveFormat(const void* format, int length, std::vector<std::uint8_t>& out) {
    out.clear();
    if (format == nullptr || length < static_cast<int>(sizeof(WAVEFORMATEX))) {
        return false;
    }
    WAVEFORMATEX head;
    // Copied bytewise, as the caller's pointer may be unaligned.
    std::memcpy(&head, format, sizeof head);
    const int extra = std::min<int>(head.cbSize, length - static_cast<int>(sizeof head));
    // Rewritten to match the bytes kept: cbSize 12 with length 26 leaves 26 - 18 = 8 extra bytes.
    head.cbSize = static_cast<std::uint16_t>(extra);
    out.resize(sizeof head + extra);
    std::memcpy(out.data(), &head, sizeof head);
    std::memcpy(out.data() + sizeof head, static_cast<const std::uint8_t*>(format) + sizeof head,
                extra);
    return true;
}

}  // namespace parla::media
