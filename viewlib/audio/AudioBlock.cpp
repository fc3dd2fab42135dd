/*
 * Measures the loudness of a block, mixes blocks sample by sample and packs the 4-byte prefix. The
 * prefix passes through one 32-bit word in both directions: word and fromWord own the bit layout,
 * while write and read only order the bytes.
 */
#include "viewlib/audio/AudioBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace parla::viewlib {

int blockLevel(std::span<const std::int16_t> samples) {
    if (samples.empty()) {
        return 0;
    }
    std::int64_t sum = 0;
    for (std::int16_t s : samples) {
        sum += std::abs(static_cast<int>(s));
    }
    const std::int64_t mean = sum / static_cast<std::int64_t>(samples.size());
    // A mean of 0 has no logarithm, so a fixed -1000000 dB stands in. A mean of 1 gives level 0; a
    // mean of 328 is about -40 dB and gives 55.
    const double db =
        mean > 0 ? 20.0 * std::log10(static_cast<double>(mean) / 32768.0) : -1000000.0;
    const double floor = 20.0 * std::log10(1.0 / 32768.0);
    return static_cast<int>((db - floor) * 100.0 / -floor);
}

std::int16_t mixSample(std::int16_t b, std::int16_t a) {
    const std::int32_t x = a;
    const std::int32_t y = b;
    std::int32_t r;
    // The product term pulls the sum back towards the range: 16384 with 16384 gives 32768 - 8192 =
    // 24576, and two samples of -16384 give -24576. Mixing with 0 leaves a sample unchanged.
    if (x < 0 && y < 0) {
        r = x + y + x * y / 32767;
    } else {
        r = x + y - x * y / 32768;
    }
    // Two full-scale positive samples give 32768: kept at the 16-bit limit
    // instead of wrapping to the most negative value.
    return static_cast<std::int16_t>(std::clamp(r, -32768, 32767));
}

void mixInto(std::span<std::int16_t> accumulator, std::span<const std::int16_t> slot) {
    const std::size_t n = std::min(accumulator.size(), slot.size());
    for (std::size_t i = 0; i < n; ++i) {
        accumulator[i] = mixSample(accumulator[i], slot[i]);
    }
}

std::uint32_t AudioPrefix::word() const {
    // The slot sits in bits 31..29 as slot - 1, the timestamp in bits 28..1 and the flag in bit 0:
    // slot 2, timestamp 5 and a set flag give 0x2000000B.
    return (static_cast<std::uint32_t>(slot - 1) & 0x7u) << 29 | (timestamp & 0x0FFFFFFFu) << 1 |
           (flag ? 1u : 0u);
}

AudioPrefix AudioPrefix::fromWord(std::uint32_t word) {
    AudioPrefix p;
    p.slot = static_cast<int>(word >> 29) + 1;
    p.timestamp = (word >> 1) & 0x0FFFFFFFu;
    p.flag = (word & 1u) != 0;
    return p;
}

void AudioPrefix::write(std::uint8_t* out) const {
    const std::uint32_t w = word();
    out[0] = static_cast<std::uint8_t>(w >> 24);
    out[1] = static_cast<std::uint8_t>(w >> 16);
    out[2] = static_cast<std::uint8_t>(w >> 8);
    out[3] = static_cast<std::uint8_t>(w);
}

AudioPrefix AudioPrefix::read(const std::uint8_t* in) {
    return fromWord(static_cast<std::uint32_t>(in[0]) << 24 |
                    static_cast<std::uint32_t>(in[1]) << 16 |
                    static_cast<std::uint32_t>(in[2]) << 8 | in[3]);
}

}  // namespace parla::viewlib
