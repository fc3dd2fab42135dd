// What the library answers before it is initialised and after it is closed; no sound server.
#include <gtest/gtest.h>

#include "mixer/sonivel.h"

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
