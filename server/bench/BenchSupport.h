// Small helpers shared by the room server benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/Messages.h"

namespace parla::server::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Nanoseconds on the steady clock; one clock for every thread of the process.
inline std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The bytes of one control frame.
inline Bytes frameOf(const parla::protocol::Message& m) {
    parla::protocol::Frame f;
    parla::protocol::buildFrame(m, f);
    return std::make_shared<const std::vector<std::uint8_t>>(f.bytes.begin(),
                                                             f.bytes.begin() + f.size);
}

// The q-quantile (0..1) of nanosecond samples, in milliseconds; reorders them.
inline double quantileMs(std::vector<std::int64_t>& ns, double q) {
    if (ns.empty()) {
        return 0;
    }
    auto k = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    return static_cast<double>(ns[k]) / 1e6;
}

}  // namespace parla::server::bench
