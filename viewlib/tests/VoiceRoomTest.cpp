// Voice end to end with real sound: A speaks a tone sequence into its
// microphone sink, B hears it on its speaker sink, C (slot 1 muted) hears
// silence. See VoiceRoom.h for the set-up.
#include <gtest/gtest.h>

#include <cstdio>

#include "VoiceRoom.h"

namespace parla::viewlib::test {

TEST(VoiceRoom, SpeakerOnMicOneIsHeardByBAndNotByTheMutedC) {
    VoiceRoom room;
    std::string why;
    ASSERT_TRUE(room.setUp(&why)) << why;
    const auto signal = burstSignal(7, 10);
    ASSERT_TRUE(room.record(signal, 6.0, {1000}, &why)) << why;

    // Where the microphone heard the signal: its first loud sample.
    const auto& mic = room.mic();
    std::size_t onset = 0;
    while (onset < mic.size() && std::abs(mic[onset]) < 2000) {
        ++onset;
    }
    ASSERT_LT(onset, mic.size()) << "the microphone sink heard nothing";
    const std::size_t begin = onset > 1600 ? onset - 1600 : 0;
    const std::vector<std::int16_t> ref(mic.begin() + begin,
                                        mic.begin() + std::min(mic.size(), onset + signal.size()));
    const std::vector<std::int16_t> heard(room.heardByB().begin() + begin, room.heardByB().end());
    const Lag lag = bestLag(ref, heard, 1500);
    RecordProperty("mouth_to_ear_ms", lag.ms);
    EXPECT_GT(lag.score, 0.4) << "B did not hear the signal (lag " << lag.ms << " ms)";
    EXPECT_GE(lag.ms, 40);
    EXPECT_LE(lag.ms, 1000);
    EXPECT_GT(rms(room.heardByB(), onset), 300.0);
    std::printf("mouth-to-ear %d ms (score %.2f)\n", lag.ms, lag.score);
    // C muted slot 1: silence (the null sink gives exact zeros).
    EXPECT_LT(rms(room.heardByC()), 5.0);

    // Unmuted, C hears A as well.
    ASSERT_TRUE(room.unmuteC());
    ASSERT_TRUE(room.record(signal, 6.0, {1000}, &why)) << why;
    EXPECT_GT(rms(room.heardByC()), 300.0);
}

}  // namespace parla::viewlib::test
