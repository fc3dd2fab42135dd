// Percent <-> raw control value of the mixer volume library.
#pragma once

#include <cstdint>
#include <optional>

namespace parla::mixer {

// The percentage a raw value stands for, rounded to the nearest percent so that what
// rawForPercent() wrote reads back as it was set whenever one raw step is below half a percent
// (maxima from 200 up, such as 65535 or 65536). The minimum is not subtracted. 0 when the
// maximum is 0.
inline int percentOfRaw(std::uint64_t value, std::uint32_t maximum) {
    if (maximum == 0) {
        return 0;
    }
    return static_cast<int>((value * 100 + maximum / 2) / maximum);
}

// percent * maximum / 100, rounded down, the percentage taken as unsigned and not clamped;
// nothing when that lies outside minimum..maximum (the mixer would not take it).
inline std::optional<std::uint64_t> rawForPercent(int percent, std::uint32_t minimum,
                                                  std::uint32_t maximum) {
    const std::uint64_t value =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(percent)) * maximum / 100;
    if (value < minimum || value > maximum) {
        return std::nullopt;
    }
    return value;
}

}  // namespace parla::mixer
