// Formats every recording declares.
#pragma once

#include <cstdint>

#include "media/Osmo.h"

namespace parla::viewlib::record {

// Laid out as MPEGLAYER3WAVEFORMAT.
#pragma pack(push, 1)
struct Mp3WaveFormat {
    WAVEFORMATEX wfx;
    std::uint16_t wID;
    std::uint32_t fdwFlags;
    std::uint16_t nBlockSize;
    std::uint16_t nFramesPerBlock;
    std::uint16_t nCodecDelay;
};
#pragma pack(pop)
static_assert(sizeof(Mp3WaveFormat) == 30, "MPEGLAYER3WAVEFORMAT is 30 bytes");

// Modes of ClarvoLib_Record_Start / Record_Stop.
inline constexpr int kOwnStream = 0;
inline constexpr int kRoomVideo = 1;

inline constexpr std::uint16_t kMp3FormatTag = 85;
inline constexpr int kAcmCodecType = 1;
inline constexpr int kVideoStreamBitRate = 1000000;
inline constexpr int kVideoStreamFps = 25;
inline constexpr int kDirectSamples = 0;  // the writer's input-sample flag

// The declared audio stream: MPEG Layer-3, 1 channel, 16 000 samples/s, 4000 bytes/s.
inline Mp3WaveFormat mp3StreamFormat() {
    Mp3WaveFormat f{};
    f.wfx.wFormatTag = kMp3FormatTag;
    f.wfx.nChannels = 1;
    f.wfx.nSamplesPerSec = 16000;
    f.wfx.nAvgBytesPerSec = 4000;
    f.wfx.nBlockAlign = 1;
    f.wfx.wBitsPerSample = 0;
    f.wfx.cbSize = 12;
    f.wID = 1;
    f.fdwFlags = 2;
    f.nBlockSize = 144;
    f.nFramesPerBlock = 1;
    f.nCodecDelay = 1393;
    return f;
}

// What the MP3 codec converts from: PCM, 1 channel, 16 000 samples/s, 16 bits.
inline WAVEFORMATEX mp3SourceFormat() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 1;
    f.nSamplesPerSec = 16000;
    f.nAvgBytesPerSec = 32000;
    f.nBlockAlign = 2;
    f.wBitsPerSample = 16;
    return f;
}

// Creates the MP3 codec and initialises it for encoding; null when it fails.
inline OsmoHandle createMp3Codec(Mp3WaveFormat& coded) {
    OsmoHandle codec = OsmoCreateAudioCodec(kAcmCodecType);
    if (codec == nullptr) {
        return nullptr;
    }
    WAVEFORMATEX raw = mp3SourceFormat();
    if (OsmoInitializeAudioCodec(codec, 1, &raw, sizeof raw, &coded.wfx, sizeof coded) != 1) {
        OsmoDestroyAudioCodec(codec);
        return nullptr;
    }
    return codec;
}

// A start tick is never 0 (0 means "not recording").
inline std::uint32_t startTick(std::int64_t nowMs) {
    const auto tick = static_cast<std::uint32_t>(nowMs);
    return tick == 0 ? 1u : tick;
}

}  // namespace parla::viewlib::record
