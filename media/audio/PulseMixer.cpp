/*
 * Converts the server's volume scale to per cent and to a 16-bit word, and back. Each read or
 * write makes a fresh request over the mixer's own connection, so changes made by other programs
 * show up; a failed read gives 0 and a failed write false.
 */
#include "media/audio/PulseMixer.h"

#include <algorithm>
#include <cstdint>

namespace parla::media {

namespace {

constexpr std::uint64_t kWordMax = 65535;

}  // namespace

bool PulseMixer::open(bool capture) {
    capture_ = capture;
    return connection_.connect("Parla mixer") &&
           pulse::defaultVolume(connection_, capture).has_value();
}

int PulseMixer::getPercent() {
    const auto v = pulse::defaultVolume(connection_, capture_);
    if (!v) {
        return 0;
    }
    // Full volume gives 100, while an amplified 0x18000 gives 150: unlike getWord(), this result
    // has no cap.
    return static_cast<int>(static_cast<std::uint64_t>(v->values[0]) * 100 / pulse::kVolumeNorm);
}

bool PulseMixer::setPercent(int pct) {
    pct = std::clamp(pct, 0, 100);
    return pulse::setDefaultVolume(
        connection_, capture_,
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(pct) * pulse::kVolumeNorm / 100));
}

int PulseMixer::getWord() {
    const auto v = pulse::defaultVolume(connection_, capture_);
    if (!v) {
        return 0;
    }
    std::uint64_t best = v->values[0];
    if (v->channels > 1) {
        best = std::max<std::uint64_t>(best, v->values[1]);
    }
    best = std::min<std::uint64_t>(best, pulse::kVolumeNorm);
    // Half volume, 0x8000, gives 32768 x 65535 / 65536 = 32767, rounded down.
    return static_cast<int>(best * kWordMax / pulse::kVolumeNorm);
}

bool PulseMixer::setWord(int value) {
    value = std::clamp(value, 0, static_cast<int>(kWordMax));
    return pulse::setDefaultVolume(connection_, capture_,
                                   static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) *
                                                              pulse::kVolumeNorm / kWordMax));
}

}  // namespace parla::media
