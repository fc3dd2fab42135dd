// The audio format of the session, the level of a block, the mix of two
// blocks and the 4-byte prefix in front of every encoded block on the wire.
// Plain functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace parla::viewlib {

// PCM, 2 channels, 16 000 samples/s, 16 bits: one block is 40 ms.
constexpr int kAudioChannels = 2;
constexpr int kAudioRate = 16000;
constexpr int kAudioBlockBytes = 2560;
constexpr int kAudioBlockSamples = kAudioBlockBytes / 2;  // 16-bit samples, both channels
constexpr int kAudioBlockMs = 40;
// Wire limits: prefix + at most 2048 bytes of Speex data.
constexpr int kAudioPrefixBytes = 4;
constexpr int kAudioMaxCoded = 2048;
constexpr int kAudioEntryBytes = kAudioPrefixBytes + kAudioMaxCoded;  // 2052

// lParam values of WM_SESSION_AUDIO_LEVEL: the own microphone and the mix.
constexpr std::intptr_t kLevelOwnMic = -1;
constexpr std::intptr_t kLevelMix = 0xFFFF;

// Level 0..100 of a block: mean absolute sample in dB over the 16-bit floor.
// Digital silence gives a large negative number.
int blockLevel(std::span<const std::int16_t> samples);

// One mixed sample: b accumulated so far, a the slot's sample.
std::int16_t mixSample(std::int16_t b, std::int16_t a);
// Mixes a block into the accumulator sample by sample.
void mixInto(std::span<std::int16_t> accumulator, std::span<const std::int16_t> slot);

struct AudioPrefix {
    int slot = 0;                 // 1..8 as read; valid slots are 1..3
    std::uint32_t timestamp = 0;  // ms, modulo 2^28
    bool flag = false;

    std::uint32_t word() const;
    static AudioPrefix fromWord(std::uint32_t word);
    // Big-endian word at the front of a payload.
    void write(std::uint8_t* out) const;
    static AudioPrefix read(const std::uint8_t* in);
};

}  // namespace parla::viewlib
