// The target trim of a play-out: the least a device held over each second is
// its standing queue; what stays above the target by more than a slack is cut
// from the front of the next block that starts quietly (a cut in a pause is
// not heard), or from the next block at all once it has waited kWaitMs. The
// cut itself crossfades from the block's own first frames, which follow what
// was played before, into the frames after the cut.
#pragma once

#include <climits>
#include <cstdint>

namespace parla::media {

class PlayoutTrim {
  public:
    static constexpr std::int64_t kWindowMs = 1000;
    // A standing queue waits at most this long for a quiet block.
    static constexpr std::int64_t kWaitMs = 4000;
    // Quiet: the cut part's RMS at most this (about -38 dBFS).
    static constexpr int kQuietRms = 400;
    // Frames of the crossfade over a cut.
    static constexpr int kFadeFrames = 64;

    // targetFrames < 0: no trim.
    void setUp(int targetFrames, int slackFrames, std::int64_t nowMs);
    // After an underrun, a drop or a cut: the window starts again.
    void restart(std::int64_t nowMs);
    // Each look at what the device holds.
    void observe(int heldFrames);
    // At a block's start, holding heldFrames: how many frames to cut from
    // its front now (0: none). frames/channels: the block, 16-bit interleaved.
    int cutAtStart(int heldFrames, const std::int16_t* block, int frames, int channels,
                   std::int64_t nowMs);
    // A cut longer than the block it fell on: the rest comes off the next
    // block at once (it starts after a gap anyway).
    void owe(int frames);
    // A standing queue waits for a quiet block.
    bool due() const { return due_ > 0; }

    // Whether the first frames of block are quiet.
    static bool quiet(const std::int16_t* block, int frames, int channels);
    // The cut: block's first n frames fade over into the n frames at after.
    static void crossfade(std::int16_t* after, const std::int16_t* block, int n, int channels);

  private:
    int target_ = -1;
    int slack_ = 0;
    int lowWater_ = INT_MAX;  // the least held in this window
    std::int64_t windowStart_ = 0;
    int due_ = 0;  // the standing queue found, not yet cut
    std::int64_t dueSince_ = 0;
    bool owed_ = false;  // due_ is the rest of a cut: no wait for a quiet block
};

}  // namespace parla::media
