#include "viewlib/audio/TurnAligner.h"

#include <algorithm>

namespace parla::viewlib {

void TurnAligner::onTime(int waitMs) {
    minWait_ = std::min(minWait_, std::max(waitMs, 0));
    maxWait_ = std::max(maxWait_, std::max(waitMs, 0));
    ++samples_;
}

void TurnAligner::late(int lateMs) {
    maxLate_ = std::max(maxLate_, std::max(lateMs, 1));
}

void TurnAligner::restart() {
    turns_ = 0;
    samples_ = 0;
    minWait_ = INT_MAX;
    maxWait_ = 0;
    maxLate_ = 0;
}

int TurnAligner::turn() {
    // The first window is short: a turn far behind the arrivals moves soon.
    if (++turns_ < (started_ ? kWindowTurns : kFirstWindowTurns)) {
        return 0;
    }
    started_ = true;
    if (maxLate_ > 0) {
        // A small step only: the device has just the target queued, and a
        // turn that comes later by more would run it dry.
        const int later = std::min(maxLate_ + kGuardMs, kMaxLaterMs);
        restart();
        return -later;
    }
    int earlier = 0;
    // Most turns must have seen a packet: a speaker who pauses tells nothing.
    // Arrivals that spread (network jitter) keep a guard of a quarter of
    // their spread more: the latest of a window is not the latest there is.
    const int guard = samples_ > 0 ? kGuardMs + (maxWait_ - minWait_) / 4 : kGuardMs;
    if (samples_ >= turns_ * 3 / 4 && minWait_ > guard + kSlackMs) {
        earlier = std::min(minWait_ - guard, kMaxEarlierMs);
    }
    restart();
    return earlier;
}

}  // namespace parla::viewlib
