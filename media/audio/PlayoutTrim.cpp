/*
 * Finds how much sound a play-out device keeps queued beyond its target and says how many frames
 * to leave out at a block's start. Each look lowers a low-water mark; when a window ends, the
 * excess becomes the debt due_, which a quiet block, a long wait or owe() lets through. Nothing is
 * cut by cutAtStart() itself: the caller gets a count and can blend the join with crossfade().
 */
#include "media/audio/PlayoutTrim.h"

#include <algorithm>

namespace parla::media {

void PlayoutTrim::setUp(int targetFrames, int slackFrames, std::int64_t nowMs) {
    target_ = targetFrames;
    slack_ = std::max(slackFrames, 0);
    restart(nowMs);
}

void PlayoutTrim::restart(std::int64_t nowMs) {
    lowWater_ = INT_MAX;
    windowStart_ = nowMs;
    due_ = 0;
    dueSince_ = 0;
    owed_ = false;
}

void PlayoutTrim::owe(int frames) {
    due_ = std::max(frames, 0);
    owed_ = due_ > 0;
}

void PlayoutTrim::observe(int heldFrames) {
    lowWater_ = std::min(lowWater_, heldFrames);
}

int PlayoutTrim::cutAtStart(int heldFrames, const std::int16_t* block, int frames, int channels,
                            std::int64_t nowMs) {
    if (target_ < 0) {
        return 0;
    }
    // A debt left by owe() skips this step, so the end of a window can't overwrite it.
    if (nowMs - windowStart_ >= kWindowMs && !owed_) {
        const bool standing = lowWater_ != INT_MAX && lowWater_ > target_ + slack_;
        if (!standing) {
            due_ = 0;
        } else {
            if (due_ == 0) {
                dueSince_ = nowMs;
            }
            // With target 480 and slack 160, a least level of 800 exceeds 640, so 320 frames fall
            // due: the slack decides whether to cut, not how much.
            due_ = lowWater_ - target_;
        }
        lowWater_ = INT_MAX;
        windowStart_ = nowMs;
    }
    if (due_ <= 0) {
        return 0;
    }
    // Never more than the device holds above the target now.
    const int cut = std::min(due_, heldFrames - target_);
    if (cut <= 0) {
        due_ = 0;
        owed_ = false;
        return 0;
    }
    const bool silent = block == nullptr || channels <= 0 ||
                        quiet(block, std::min(frames, cut + kFadeFrames), channels);
    if (!silent && !owed_ && nowMs - dueSince_ < kWaitMs) {
        return 0;
    }
    due_ = 0;
    owed_ = false;
    lowWater_ = INT_MAX;
    return cut;
}

bool PlayoutTrim::quiet(const std::int16_t* block, int frames, int channels) {
    if (frames <= 0) {
        return true;
    }
    double sum = 0;
    const int n = frames * channels;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(block[i]) * block[i];
    }
    return sum <= static_cast<double>(kQuietRms) * kQuietRms * n;
}

void PlayoutTrim::crossfade(std::int16_t* after, const std::int16_t* block, int n, int channels) {
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            const int k = i * channels + c;
            // With n = 4 the weight of block runs 4, 3, 2, 1 quarters, so the first frame is
            // wholly block's and the join has no step.
            after[k] = static_cast<std::int16_t>((block[k] * (n - i) + after[k] * i) / n);
        }
    }
}

}  // namespace parla::media
