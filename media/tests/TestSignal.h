// Signals and measurements shared by the media tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/Osmo.h"

namespace parla::media::test {

// A PCM format.
inline WAVEFORMATEX pcm(int rate, int channels, int bits = 16) {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = static_cast<uint16_t>(channels);
    f.nSamplesPerSec = static_cast<uint32_t>(rate);
    // One frame in bytes: 2 channels of 16 bits give 4, and at 16000 Hz that makes 64000 bytes per
    // second.
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    f.wBitsPerSample = static_cast<uint16_t>(bits);
    return f;
}

// Interleaved 16-bit tone, the same on every channel.
inline std::vector<std::int16_t> tone(int rate, int channels, double hz, double amplitude,
                                      int frames, int startFrame = 0) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i) {
        // startFrame shifts the phase, so a tone made in several calls joins without a jump. The
        // amplitude must stay within 32767 to fit the 16-bit sample.
        const double v =
            amplitude * std::sin(2.0 * M_PI * hz * (i + startFrame) / static_cast<double>(rate));
        for (int c = 0; c < channels; ++c) {
            out[static_cast<std::size_t>(i) * channels + c] = static_cast<std::int16_t>(v);
        }
    }
    return out;
}

// One channel of interleaved samples.
inline std::vector<double> channel(const std::int16_t* samples, std::size_t frames, int channels,
                                   int which) {
    std::vector<double> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = samples[i * channels + which];
    }
    return out;
}

inline std::vector<double> channel(const std::vector<std::int16_t>& s, int channels, int which) {
    // The division drops an incomplete last frame.
    return channel(s.data(), s.size() / channels, channels, which);
}

inline double rms(const std::vector<double>& x) {
    if (x.empty()) {
        return 0;
    }
    double sum = 0;
    for (double v : x) {
        sum += v * v;
    }
    // A sine of amplitude 10000 gives about 7071, the amplitude divided by the square root of 2.
    return std::sqrt(sum / x.size());
}

// Frequency from the count of rising zero crossings.
inline double zeroCrossingHz(const std::vector<double>& x, int rate) {
    int crossings = 0;
    int first = -1, last = -1;
    for (std::size_t i = 1; i < x.size(); ++i) {
        // Needs a sample below zero followed by one at or above it, so digital silence counts no
        // crossings.
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (first < 0) {
                first = static_cast<int>(i);
            }
            last = static_cast<int>(i);
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    // The crossings enclose one period fewer than their number: 61 crossings spread over 1600
    // samples at 16000 Hz give 60 * 16000 / 1600 = 600 Hz.
    return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

// The median of the per-window zero-crossing frequencies (robust to gaps).
inline double medianWindowHz(const std::vector<double>& x, int rate, std::size_t window) {
    std::vector<double> hz;
    // Windows do not overlap, and a shorter rest at the end is left out. The window must be above
    // 0 for pos to advance.
    for (std::size_t pos = 0; pos + window <= x.size(); pos += window) {
        hz.push_back(
            zeroCrossingHz(std::vector<double>(x.begin() + pos, x.begin() + pos + window), rate));
    }
    if (hz.empty()) {
        return 0;
    }
    std::sort(hz.begin(), hz.end());
    // With an even count this takes the upper of the two middle values.
    return hz[hz.size() / 2];
}

inline double decibels(double ratio) {
    // The factor 20 is for amplitude ratios, so a ratio of 2 is about 6 dB; a ratio of 0 gives
    // minus infinity.
    return 20.0 * std::log10(ratio);
}

inline std::vector<std::int16_t> toSamples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    // Copying avoids reading the bytes through a misaligned pointer. Samples are taken in the
    // machine's byte order, and an odd last byte is dropped.
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

}  // namespace parla::media::test
