// The play-out's target trim on a driven clock, without a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "media/audio/PlayoutTrim.h"

namespace parla::media::test {

namespace {

using media::PlayoutTrim;

constexpr int kFrames = 640;  // a 40 ms block at 16 kHz, mono

std::vector<std::int16_t> block(int amplitude) {
    std::vector<std::int16_t> b(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        b[i] = static_cast<std::int16_t>(amplitude * std::sin(i * 0.2));
    }
    return b;
}

// One block start: the time, what the device holds, the block's loudness and
// the cut expected there.
struct Step {
    std::int64_t ms;
    int held;
    int amplitude;
    int cut;
};

TEST(PlayoutTrim, CutsAStandingQueueAtAQuietBlockOrAfterWaiting) {
    struct Case {
        const char* name;
        int target;
        std::vector<Step> steps;
    } cases[] = {
        {"off", -1, {{0, 900, 0, 0}, {1000, 900, 0, 0}, {2000, 900, 0, 0}}},
        // Target 200, slack 100: a queue of 900 all through a second goes down to 200.
        {"standing queue, quiet block",
         200,
         {{0, 900, 0, 0}, {500, 900, 0, 0}, {1000, 900, 0, 700}}},
        {"within the slack", 200, {{0, 290, 0, 0}, {1000, 290, 0, 0}, {2000, 290, 0, 0}}},
        {"one low look in the window", 200, {{0, 900, 0, 0}, {400, 250, 0, 0}, {1000, 900, 0, 0}}},
        // Loud blocks wait for a quiet one...
        {"waits for a pause",
         200,
         {{0, 900, 0, 0}, {1000, 900, 8000, 0}, {1040, 900, 8000, 0}, {1080, 900, 0, 700}}},
        // ...but not for ever.
        {"loud all along",
         200,
         {{0, 900, 0, 0},
          {1000, 900, 8000, 0},
          {3000, 900, 8000, 0},
          {4960, 900, 8000, 0},
          {5000, 900, 8000, 700}}},
        // Never more than the device holds above the target at the cut.
        {"bounded by what is held", 200, {{0, 900, 0, 0}, {999, 900, 0, 0}, {1000, 500, 0, 300}}},
        // Soft, not silent: below the threshold.
        {"a soft block counts as quiet",
         200,
         {{0, 900, 0, 0}, {1000, 900, 8000, 0}, {1040, 900, 100, 700}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayoutTrim trim;
        trim.setUp(c.target, 100, 0);
        for (const Step& s : c.steps) {
            trim.observe(s.held);
            const auto b = block(s.amplitude);
            EXPECT_EQ(trim.cutAtStart(s.held, b.data(), kFrames, 1, s.ms), s.cut) << "at " << s.ms;
        }
    }
}

TEST(PlayoutTrim, ARestartForgetsTheQueueFound) {
    PlayoutTrim trim;
    trim.setUp(200, 100, 0);
    trim.observe(900);
    const auto loud = block(8000);
    EXPECT_EQ(trim.cutAtStart(900, loud.data(), kFrames, 1, 1000), 0);
    EXPECT_TRUE(trim.due());
    trim.restart(1000);  // an underrun
    EXPECT_FALSE(trim.due());
    const auto quiet = block(0);
    EXPECT_EQ(trim.cutAtStart(900, quiet.data(), kFrames, 1, 1040), 0);
}

// A cut longer than its block: the block goes, the rest comes off the next
// one at once, loud or not, but never below the target.
TEST(PlayoutTrim, TheRestOfALongCutComesOffTheNextBlockAtOnce) {
    PlayoutTrim trim;
    trim.setUp(200, 100, 0);
    const auto loud = block(8000);
    trim.owe(300);
    EXPECT_EQ(trim.cutAtStart(900, loud.data(), kFrames, 1, 10), 300);
    EXPECT_FALSE(trim.due());
    trim.owe(300);
    EXPECT_EQ(trim.cutAtStart(400, loud.data(), kFrames, 1, 20), 200);
    trim.owe(300);
    EXPECT_EQ(trim.cutAtStart(150, loud.data(), kFrames, 1, 30), 0);
    EXPECT_FALSE(trim.due());
}

TEST(PlayoutTrim, QuietIsBelowTheThreshold) {
    const auto at = [](int amplitude) {
        // A sine's RMS is its amplitude over the square root of two.
        const auto b = block(amplitude);
        return PlayoutTrim::quiet(b.data(), kFrames, 1);
    };
    EXPECT_TRUE(at(0));
    EXPECT_TRUE(at(PlayoutTrim::kQuietRms));
    EXPECT_FALSE(at(PlayoutTrim::kQuietRms * 2));
}

// The fade starts on the block's first frame and ends on the frame after the
// cut, and no step inside it is larger than the larger step of the two.
TEST(PlayoutTrim, TheCrossfadeJoinsWithoutAStep) {
    constexpr int kChannels = 2;
    constexpr int n = PlayoutTrim::kFadeFrames;
    std::vector<std::int16_t> head(n * kChannels), after(n * kChannels);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            head[i * kChannels + c] = static_cast<std::int16_t>(9000 * std::sin(0.15 * i + c));
            after[i * kChannels + c] = static_cast<std::int16_t>(-7000 * std::cos(0.11 * i + c));
        }
    }
    const auto original = after;
    PlayoutTrim::crossfade(after.data(), head.data(), n, kChannels);
    int largest = 0;
    for (int i = 1; i < n; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            const int k = i * kChannels + c, j = k - kChannels;
            largest = std::max(
                {largest, std::abs(head[k] - head[j]), std::abs(original[k] - original[j])});
        }
    }
    for (int c = 0; c < kChannels; ++c) {
        EXPECT_EQ(after[c], head[c]) << "starts where the block starts";
    }
    int step = 0;
    for (int i = 1; i < n; ++i) {
        for (int c = 0; c < kChannels; ++c) {
            step =
                std::max(step, std::abs(after[i * kChannels + c] - after[(i - 1) * kChannels + c]));
        }
    }
    // The mix adds at most the gap between the two over n frames.
    EXPECT_LE(step, largest + 2 * 16000 / n);
}

}  // namespace

}  // namespace parla::media::test
