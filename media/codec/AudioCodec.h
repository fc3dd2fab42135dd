// Audio codecs: one factory for the three implementations and the helpers
// they share for the format records.
#pragma once

#include <cstdint>
#include <vector>

#include "media/Osmo.h"
#include "media/core/Codec.h"

namespace parla::media {

constexpr int kAudioCodecAcm = 1;
constexpr int kAudioCodecWindowsMedia = 2;
constexpr int kAudioCodecSpeex = 3;

// A new codec of the given type; null for another type or without memory.
Codec* createAudioCodec(int type);

// Copies a caller's WAVEFORMATEX of the given length. Needs the whole 18-byte
// record; the extra bytes kept are the smaller of cbSize and what the length covers.
bool copyWaveFormat(const void* format, int length, std::vector<std::uint8_t>& out);

inline const WAVEFORMATEX& waveFormat(const std::vector<std::uint8_t>& copy) {
    return *reinterpret_cast<const WAVEFORMATEX*>(copy.data());
}
inline WAVEFORMATEX& waveFormat(std::vector<std::uint8_t>& copy) {
    return *reinterpret_cast<WAVEFORMATEX*>(copy.data());
}
// The extra bytes behind the record.
inline const std::uint8_t* waveFormatExtra(const std::vector<std::uint8_t>& copy) {
    return copy.data() + sizeof(WAVEFORMATEX);
}

}  // namespace parla::media
