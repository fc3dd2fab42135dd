/*
 * Checks the sample and byte arithmetic behind the play-out classes, with no device opened. The
 * mix and the ring limits are static functions, tried on bare numbers. The ring test drives one
 * ring through filling, wrapping, draining and release, and each step depends on what the one
 * before left held.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "media/audio/DSOut.h"
#include "media/audio/PcmRing.h"
#include "media/audio/WaveOut.h"

namespace parla::media::test {

namespace {

using media::DSOut;
using media::PcmRing;
using media::WaveOut;

TEST(WaveOutMix, SumsSaturateSymmetrically) {
    struct Case {
        int16_t a, b, sum;
    };
    // The lowest result is -32767, so -32768 is raised even when 0 is added. 16383 + 16384 reaches
    // 32767 exactly, without being cut.
    const Case cases[] = {
        {20000, 20000, 32767}, {-20000, -20000, -32767},
        {32767, 1, 32767},     {-32767, -1, -32767},
        {-32768, 0, -32767},   {1000, -3000, -2000},
        {16383, 16384, 32767}, {0, 0, 0},
    };
    for (const Case& c : cases) {
        int16_t out = c.a;
        WaveOut::mixSaturating(&out, &c.b, 1);
        EXPECT_EQ(out, c.sum) << c.a << " + " << c.b;
    }
}

TEST(ChannelRings, HoldTwoBytesLessThanTheirSize) {
    EXPECT_EQ(WaveOut::ringLimit(4000), 3998);
    EXPECT_EQ(DSOut::ringLimit(4000), 3998);
    EXPECT_EQ(WaveOut::ringLimit(4001), 4000) << "whole samples";
    EXPECT_EQ(DSOut::ringLimit(4001), 3999);
}

TEST(ChannelRings, WrapAndKeepTheOrderOfBytes) {
    PcmRing ring;
    ring.allocate(10);
    std::vector<uint8_t> in(20);
    std::iota(in.begin(), in.end(), 1);
    EXPECT_EQ(ring.write(in.data(), 7, 8), 7);
    EXPECT_EQ(ring.write(in.data() + 7, 5, 8), 1) << "limited to 8 held";
    uint8_t out[16] = {};
    EXPECT_EQ(ring.read(out, 5), 5);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[4], 5);
    // Three bytes are left after the read, so 8 - 3 = 5 of the 6 fit. They start at offset 8 of 10
    // and so continue at the front.
    EXPECT_EQ(ring.write(in.data() + 8, 6, 8), 5) << "across the end of the ring";
    EXPECT_EQ(ring.fill(), 8);
    EXPECT_EQ(ring.read(out, 16), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], 6 + i) << i;
    }
    EXPECT_EQ(ring.read(out, 4), 0) << "empty";
    ring.release();
    EXPECT_EQ(ring.write(in.data(), 4, WaveOut::ringLimit(ring.size())), 0) << "no ring";
}

}  // namespace

}  // namespace parla::media::test
