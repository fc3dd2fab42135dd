// Rate limits of one member: token buckets for messages (or packets) and
// bytes, and the bookkeeping of what was dropped, so that excess is logged
// once a minute and repeated abuse can end the session. Plain values on the
// caller's clock; owned by the I/O thread.
#pragma once

#include <algorithm>
#include <cstdint>

namespace parla::server {

// A bucket that refills `rate` units per second up to `burst`.
class TokenBucket {
  public:
    TokenBucket() = default;
    TokenBucket(double rate, double burst, std::int64_t nowMs)
        : rate_(rate), burst_(burst), tokens_(burst), lastMs_(nowMs) {}

    // Takes n units when there are enough; false (nothing taken) otherwise.
    bool take(double n, std::int64_t nowMs) {
        if (rate_ <= 0) {
            return true;  // no limit
        }
        if (nowMs > lastMs_) {
            tokens_ =
                std::min(burst_, tokens_ + rate_ * static_cast<double>(nowMs - lastMs_) / 1000);
            lastMs_ = nowMs;
        }
        if (tokens_ < n) {
            return false;
        }
        tokens_ -= n;
        return true;
    }

  private:
    double rate_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    std::int64_t lastMs_ = 0;
};

// Messages and bytes of one kind of traffic.
struct TrafficLimit {
    double messagesPerSecond = 0;  // 0: unlimited
    double bytesPerSecond = 0;     // 0: unlimited
    // The buckets hold this many seconds of traffic, so bursts of normal use pass.
    double burstSeconds = 2;
};

class RateLimiter {
  public:
    RateLimiter() = default;
    RateLimiter(const TrafficLimit& limit, std::int64_t nowMs)
        : messages_(limit.messagesPerSecond, limit.messagesPerSecond * limit.burstSeconds, nowMs),
          bytes_(limit.bytesPerSecond, limit.bytesPerSecond * limit.burstSeconds, nowMs),
          windowStartMs_(nowMs) {}

    enum Verdict { kPass, kDrop, kDropAndLog };

    // One message of `bytes`: passes, or is dropped (the first drop of a minute says so, to
    // be logged). The bytes bucket is charged only for messages that pass.
    Verdict admit(std::size_t bytes, std::int64_t nowMs) {
        if (nowMs - windowStartMs_ >= kWindowMs) {
            windowStartMs_ = nowMs;
            droppedInWindow_ = 0;
        }
        TokenBucket messagesBefore = messages_;
        if (messages_.take(1, nowMs) && bytes_.take(static_cast<double>(bytes), nowMs)) {
            return kPass;
        }
        messages_ = messagesBefore;  // a dropped message costs nothing
        ++dropped_;
        ++droppedInWindow_;
        if (nowMs - lastLogMs_ >= kWindowMs || lastLogMs_ < 0) {
            lastLogMs_ = nowMs;
            return kDropAndLog;
        }
        return kDrop;
    }

    // Dropped since the start of the current minute, and in all.
    std::int64_t droppedInWindow() const { return droppedInWindow_; }
    std::int64_t dropped() const { return dropped_; }

    static constexpr std::int64_t kWindowMs = 60'000;

  private:
    TokenBucket messages_;
    TokenBucket bytes_;
    std::int64_t windowStartMs_ = 0;
    std::int64_t droppedInWindow_ = 0;
    std::int64_t dropped_ = 0;
    std::int64_t lastLogMs_ = -1;
};

}  // namespace parla::server
