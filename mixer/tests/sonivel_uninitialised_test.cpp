// What the library answers before it is initialised and after it is closed; no sound server.
#include <gtest/gtest.h>

#include "mixer/VolumeMath.h"
#include "mixer/sonivel.h"

namespace parla::mixer::test {

namespace {

TEST(SonivelUninitialised, ReportsNothingAndSetsNothing) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(GetWaveVolume(), 0);
        EXPECT_EQ(GetMicVolume(), 0);
        EXPECT_EQ(SetWaveAbsVolume(50), 0);
        EXPECT_EQ(SetMicAbsVolume(0), 0);
        EXPECT_EQ(GetMasterVolume(), 0);
        EXPECT_EQ(GetMIDIVolume(), 0);
        SetWaveDeltaVolume(5);
        SetMIDIDeltaVolume(5);
        // Closing what was never opened succeeds and changes nothing.
        EXPECT_EQ(SNDLLDeInit(), 0);
    }
}

}  // namespace

namespace {

TEST(SonivelVolumeMath, ConvertsBetweenPercentAndRawValues) {
    using mixer::percentOfRaw;
    using mixer::rawForPercent;
    // A control of range 0..65535 holding 32768 reads as 50; 50 % writes 32767.
    EXPECT_EQ(percentOfRaw(32768, 65535), 50);
    EXPECT_EQ(rawForPercent(50, 0, 65535), 32767u);
    EXPECT_EQ(percentOfRaw(32767, 65535), 50);
    // A maximum of 0 reads as 0.
    EXPECT_EQ(percentOfRaw(0, 0), 0);
    EXPECT_EQ(percentOfRaw(1234, 0), 0);
    // The minimum is not subtracted on reading.
    EXPECT_EQ(percentOfRaw(50, 100), 50);
    // Every percentage reads back as written when a raw step is below half a percent.
    for (std::uint32_t maximum : {100u, 255u, 1000u, 65535u, 65536u}) {
        for (int percent = 0; percent <= 100; ++percent) {
            const auto raw = rawForPercent(percent, 0, maximum);
            ASSERT_TRUE(raw.has_value());
            EXPECT_EQ(percentOfRaw(*raw, maximum), percent) << maximum << " " << percent;
        }
    }
    // Not clamped: 150 % asks for more than the maximum, which the mixer would not take; a
    // negative percentage is a huge unsigned one.
    EXPECT_FALSE(rawForPercent(150, 0, 65535).has_value());
    EXPECT_FALSE(rawForPercent(-1, 0, 65535).has_value());
    EXPECT_EQ(rawForPercent(100, 0, 65535), 65535u);
    // Below the minimum.
    EXPECT_FALSE(rawForPercent(0, 10, 100).has_value());
}

}  // namespace

}  // namespace parla::mixer::test
