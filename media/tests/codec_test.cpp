/*
 * Drives the codec, jitter buffer and preprocessor through their C-style Osmo functions and checks
 * results, lengths and buffer limits. Synthetic tones are encoded to Speex packets, which are
 * either decoded directly or put into a jitter buffer and taken out again as PCM. Codecs and the
 * jitter buffer keep state between calls, so the order of encode, decode, put and take calls
 * decides the expected result. Length arguments passed by pointer go in as the buffer's capacity
 * and come back as the bytes produced. Throughout, a 40 ms unit of 16 kHz stereo is 640 sample
 * frames, 1280 samples or 2560 bytes, coded as two 20 ms Speex frames.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/Osmo.h"
#include "media/tests/TestSignal.h"

namespace parla::media::test {

namespace {

// Fields not set here stay zero, nBlockAlign among them, so a later nonzero value there must come
// from Initialize. The rate is given in bits but stored in bytes: 42200 becomes 5275.
WAVEFORMATEX coded(int tag, int rate, int channels, int bitsPerSecond) {
    WAVEFORMATEX f{};
    f.wFormatTag = static_cast<uint16_t>(tag);
    f.nChannels = static_cast<uint16_t>(channels);
    f.nSamplesPerSec = static_cast<uint32_t>(rate);
    f.nAvgBytesPerSec = static_cast<uint32_t>(bitsPerSecond / 8);
    return f;
}

// A codec handle that is destroyed with the test.
struct CodecHandle {
    explicit CodecHandle(int type) : h(OsmoCreateAudioCodec(type)) {}
    // Runs as well when an ASSERT_ macro returns early from the test body, so tests need no
    // clean-up of their own.
    ~CodecHandle() { OsmoDestroyAudioCodec(h); }
    OsmoHandle h;
};

// Splits a Speex packet into its frames' lengths; false when it is malformed.
bool frameLengths(const std::vector<uint8_t>& packet, std::vector<int>& lengths) {
    lengths.clear();
    std::size_t pos = 0;
    while (pos < packet.size()) {
        const int n = packet[pos];
        // Each frame is one length byte followed by that many bytes. With two 50-byte frames the
        // packet has 102 bytes; the second starts at 51, and 51 + 1 + 50 = 102 still fits. On
        // failure, lengths keeps the frames found before the bad one.
        if (pos + 1 + n > packet.size()) {
            return false;
        }
        lengths.push_back(n);
        // Moves by at least one even for a zero length byte, so the loop ends. An empty packet
        // never enters it and counts as well formed with no frames.
        pos += n + 1;
    }
    return true;
}

// Pairs an encoder with a decoder for the same format. GoogleTest builds a new fixture for each
// test, so no leftover PCM or decoder history passes from one test to the next.
class SpeexStereo : public ::testing::Test {
  protected:
    void SetUp() override {
        raw = pcm(16000, 2);
        WAVEFORMATEX encFormat = coded(0xA109, 16000, 2, 42200);
        // The second argument selects the direction: 1 makes an encoder, 0 a decoder. A fatal
        // failure here keeps the test body from running on a codec that was not set up.
        ASSERT_EQ(
            OsmoInitializeAudioCodec(enc.h, 1, &raw, sizeof raw, &encFormat, sizeof encFormat), 1);
        EXPECT_EQ(encFormat.nBlockAlign, 1280) << "written back into the caller's record";
        WAVEFORMATEX decFormat = coded(0xA109, 16000, 2, 42200);
        ASSERT_EQ(
            OsmoInitializeAudioCodec(dec.h, 0, &raw, sizeof raw, &decFormat, sizeof decFormat), 1);
    }

    // Takes its size in bytes although the pointer counts samples, so callers advance by half the
    // byte count. An empty result means success without a complete frame.
    std::vector<uint8_t> encode(const int16_t* pcmData, int bytes) {
        std::vector<uint8_t> out(2000);
        int32_t outLength = static_cast<int32_t>(out.size());
        EXPECT_EQ(OsmoAudioCodecEncode(enc.h, pcmData, bytes, out.data(), &outLength), 1);
        out.resize(outLength);
        return out;
    }

    // A null packet pointer reports a lost unit. The 64 extra bytes filled with 0xEE lie beyond
    // the capacity told to the codec, so a write past it shows up as a changed byte.
    std::vector<uint8_t> decode(const std::vector<uint8_t>* packet, int capacity) {
        std::vector<uint8_t> out(capacity + 64, 0xEE);
        int32_t length = capacity;
        EXPECT_EQ(OsmoAudioCodecDecode(dec.h, packet ? packet->data() : nullptr,
                                       packet ? static_cast<int32_t>(packet->size()) : 0,
                                       out.data(), &length),
                  1);
        for (std::size_t i = capacity; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xEE) << "wrote past the capacity at " << i;
        }
        out.resize(length);
        return out;
    }

    WAVEFORMATEX raw{};
    CodecHandle enc{3};
    CodecHandle dec{3};
};

TEST_F(SpeexStereo, EncoderPacksWholeFramesAndCarriesTheRest) {
    const auto signal = tone(16000, 2, 440, 8000, 640 * 2);
    std::vector<int> lengths;

    const auto unit = encode(signal.data(), 2560);
    ASSERT_TRUE(frameLengths(unit, lengths));
    EXPECT_EQ(lengths.size(), 2u) << "a 40 ms unit is two 20 ms frames";

    // Skips 1280 samples, which is the 2560 bytes already encoded.
    const auto* next = signal.data() + 1280;
    EXPECT_TRUE(encode(next, 1000).empty()) << "1000 bytes are less than a frame";
    // Continues 500 samples, or 1000 bytes, further on. The encoder holds those 1000 bytes, so
    // 1000 + 1560 = 2560 gives two whole frames.
    const auto completed = encode(next + 500, 1560);
    ASSERT_TRUE(frameLengths(completed, lengths));
    EXPECT_EQ(lengths.size(), 2u) << "280 bytes complete the first frame, 1280 make the second";
    EXPECT_TRUE(encode(next, 0).empty()) << "nothing was left over";

    // Also shows that the remainder was empty: 280 or more bytes left from before would complete a
    // frame here.
    EXPECT_TRUE(encode(signal.data(), 1000).empty());
    const auto first = encode(signal.data() + 500, 280);
    ASSERT_TRUE(frameLengths(first, lengths));
    EXPECT_EQ(lengths.size(), 1u) << "1000 + 280 bytes make exactly one frame";
}

TEST_F(SpeexStereo, DecoderRestoresTheToneAndConcealsLosses) {
    const int units = 25;
    const auto signal = tone(16000, 2, 500, 8000, 640 * units);
    std::vector<int16_t> decoded;
    for (int u = 0; u < units; ++u) {
        // Consecutive units of one continuous tone go through the same two codecs, since a jump in
        // phase or a fresh codec would disturb the frequency and level measured below.
        const auto packet = encode(signal.data() + u * 1280, 2560);
        const auto out = decode(&packet, 2560);
        ASSERT_EQ(out.size(), 2560u);
        const auto s = toSamples(out);
        decoded.insert(decoded.end(), s.begin(), s.end());
    }
    // Skip the codec's start-up; then the tone is back at about its level on both sides.
    std::vector<int16_t> tail(decoded.begin() + 640 * 2 * 5, decoded.end());
    // Five of the 25 units are dropped, leaving 800 ms. Checking each side separately catches a
    // lost or swapped-out channel that a mixed measurement could hide.
    for (int c = 0; c < 2; ++c) {
        const auto x = channel(tail, 2, c);
        EXPECT_NEAR(zeroCrossingHz(x, 16000), 500, 10);
        // A sine of amplitude 8000 has an rms of about 5657; 3 dB either way allows roughly 4000
        // to 8000.
        EXPECT_NEAR(decibels(rms(x) / (8000 / std::sqrt(2.0))), 0, 3);
    }
    EXPECT_EQ(decode(nullptr, 2560).size(), 2560u) << "a lost unit is concealed in full";
    // Only whole frames are produced: 2000 bytes hold one of 1280, and the other 720 stay unused.
    EXPECT_EQ(decode(nullptr, 2000).size(), 1280u) << "concealment stops at the capacity";
}

TEST_F(SpeexStereo, DecoderIgnoresATruncatedLastFrameAndKeepsWithinCapacity) {
    const auto signal = tone(16000, 2, 440, 8000, 640);
    auto packet = encode(signal.data(), 2560);
    std::vector<int> lengths;
    ASSERT_TRUE(frameLengths(packet, lengths));
    ASSERT_EQ(lengths.size(), 2u);

    auto truncated = packet;
    // The second frame's length byte now promises more bytes than remain, so only the first frame
    // is decoded. The call still reports success.
    truncated.resize(packet.size() - 5);
    EXPECT_EQ(decode(&truncated, 2560).size(), 1280u);

    auto claimsTooMuch = packet;
    // Byte 0 is the first length and its data follows, so index lengths[0] + 1 is the second
    // frame's length byte.
    claimsTooMuch[lengths[0] + 1] = 255;
    EXPECT_EQ(decode(&claimsTooMuch, 2560).size(), 1280u);

    EXPECT_EQ(decode(&packet, 1280).size(), 1280u) << "room for one frame only";
    EXPECT_EQ(decode(&packet, 1000).size(), 0u) << "no room for a frame";
    // Calls the codec directly because data() of an empty vector may be null, which would mean a
    // loss. A valid pointer with size 0 keeps the two cases apart.
    uint8_t none = 0;
    std::vector<uint8_t> out(2560);
    int32_t length = 2560;
    EXPECT_EQ(OsmoAudioCodecDecode(dec.h, &none, 0, out.data(), &length), 1);
    EXPECT_EQ(length, 0) << "an empty packet is no loss to conceal";
}

TEST(SpeexCodec, RejectsUnsupportedRatesAndWrongModes) {
    CodecHandle codec(3);
    WAVEFORMATEX raw = pcm(11025, 2);
    WAVEFORMATEX c = coded(0xA109, 11025, 2, 42200);
    EXPECT_EQ(OsmoInitializeAudioCodec(codec.h, 1, &raw, sizeof raw, &c, sizeof c), 0);
    uint8_t buffer[4000] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(OsmoAudioCodecEncode(codec.h, buffer, 2560, buffer, &length), 0)
        << "a failed Initialize leaves it uninitialised";
    EXPECT_EQ(OsmoDeinitializeAudioCodec(codec.h), 1);

    // The same handle is initialised again for each rate without a Deinitialize between. The coded
    // record is rebuilt each time, so nBlockAlign cannot be left from the previous round.
    for (int rate : {8000, 16000, 32000}) {
        raw = pcm(rate, 1);
        c = coded(0xA109, rate, 1, 16000);
        EXPECT_EQ(OsmoInitializeAudioCodec(codec.h, 1, &raw, sizeof raw, &c, sizeof c), 1) << rate;
        EXPECT_EQ(c.nBlockAlign, rate == 8000 ? 320 : 640) << rate;
    }
    // Restores the capacity, as the earlier call was given the same variable. The codec was last
    // set up as an encoder, so decoding must be refused.
    length = sizeof buffer;
    EXPECT_EQ(OsmoAudioCodecDecode(codec.h, buffer, 10, buffer, &length), 0) << "an encoder";
    raw = pcm(16000, 2, 8);
    EXPECT_EQ(OsmoInitializeAudioCodec(codec.h, 1, &raw, sizeof raw, &c, sizeof c), 0)
        << "8-bit samples";
    raw = pcm(16000, 2);
    EXPECT_EQ(OsmoInitializeAudioCodec(codec.h, 1, &raw, 10, &c, sizeof c), 0)
        << "a record shorter than WAVEFORMATEX";
}

TEST(OsmoHandles, NullHandlesAndUnknownTypesFail) {
    EXPECT_EQ(OsmoCreateAudioCodec(0), nullptr);
    EXPECT_EQ(OsmoCreateAudioCodec(4), nullptr);
    WAVEFORMATEX f = pcm(16000, 2);
    uint8_t buffer[64] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(OsmoInitializeAudioCodec(nullptr, 1, &f, sizeof f, &f, sizeof f), 0);
    EXPECT_EQ(OsmoDeinitializeAudioCodec(nullptr), 0);
    EXPECT_EQ(OsmoAudioCodecEncode(nullptr, buffer, 4, buffer, &length), 0);
    EXPECT_EQ(OsmoAudioCodecDecode(nullptr, buffer, 4, buffer, &length), 0);
    EXPECT_EQ(OsmoInitialSJitter(nullptr, 16000, 640, 2), 0);
    EXPECT_EQ(OsmoSJitterPutPacket(nullptr, buffer, 4, 0), 0);
    EXPECT_EQ(OsmoSJitterGetPacket(nullptr, buffer, &length), 0);
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(nullptr), 0);
    // These calls return nothing to compare; the test is that they come back from a null handle
    // without crashing.
    OsmoCloseSJitter(nullptr);
    OsmoResetSJitter(nullptr);
    OsmoInitialAudioProcessor(nullptr, 16000, 320);
    OsmoAudioProcessorProcess(nullptr, nullptr, 0);
    OsmoDeinitialAudioProcessor(nullptr);
    EXPECT_EQ(length, static_cast<int32_t>(sizeof buffer)) << "untouched";
}

// --- jitter buffer ------------------------------------------------------------

class JitterTest : public ::testing::Test {
  protected:
    // Creates the jitter buffer but leaves it uninitialised, so each test picks its own moment for
    // OsmoInitialSJitter and can check the behaviour before it.
    void SetUp() override {
        jitter = OsmoCreateSJitter();
        ASSERT_NE(jitter, nullptr);
        raw = pcm(16000, 2);
        WAVEFORMATEX c = coded(0xA109, 16000, 2, 42200);
        ASSERT_EQ(OsmoInitializeAudioCodec(enc.h, 1, &raw, sizeof raw, &c, sizeof c), 1);
    }
    void TearDown() override { OsmoDestroySJitter(jitter); }

    // Packets of distinct tones, one per 40 ms unit.
    std::vector<std::vector<uint8_t>> makePackets(int count) {
        std::vector<std::vector<uint8_t>> packets;
        for (int i = 0; i < count; ++i) {
            // Pitch repeats after five packets but loudness keeps rising: packets 0 and 5 are both
            // 300 Hz, at amplitudes 3000 and 6500. Mixed-up packets therefore decode differently.
            // Index 42 gives 32400, the last amplitude that fits 16 bits.
            const auto s = tone(16000, 2, 300 + 150 * (i % 5), 3000 + 700 * i, 640, 640 * i);
            std::vector<uint8_t> out(1000);
            int32_t n = static_cast<int32_t>(out.size());
            EXPECT_EQ(OsmoAudioCodecEncode(enc.h, s.data(), 2560, out.data(), &n), 1);
            out.resize(n);
            packets.push_back(out);
        }
        return packets;
    }

    // Takes one unit and expects success; the byte just after the 2560 offered must keep its fill
    // value. Tests that expect a failure or offer less room call OsmoSJitterGetPacket themselves.
    std::vector<uint8_t> take() {
        std::vector<uint8_t> out(2560 + 16, 0xEE);
        int32_t length = 2560;
        EXPECT_EQ(OsmoSJitterGetPacket(jitter, out.data(), &length), 1);
        EXPECT_EQ(out[2560], 0xEE);
        out.resize(length);
        return out;
    }

    OsmoHandle jitter = nullptr;
    WAVEFORMATEX raw{};
    CodecHandle enc{3};
};

TEST_F(JitterTest, OperationsBeforeInitialisationFail) {
    uint8_t buffer[2560] = {};
    int32_t length = sizeof buffer;
    EXPECT_EQ(OsmoSJitterPutPacket(jitter, buffer, 10, 0), 0);
    EXPECT_EQ(OsmoSJitterGetPacket(jitter, buffer, &length), 0);
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), 0);
    // Starting from -1 shows that the call sets both counts to zero even though it fails.
    int32_t units = -1, concealed = -1;
    EXPECT_EQ(OsmoSJitterGetCounts(jitter, &units, &concealed), 0);
    EXPECT_EQ(units, 0);
    EXPECT_EQ(concealed, 0);
    OsmoResetSJitter(jitter);
    OsmoCloseSJitter(jitter);
    EXPECT_EQ(OsmoInitialSJitter(jitter, 11025, 640, 2), 0) << "Speex has no mode for it";
}

TEST_F(JitterTest, GivesAFullUnitWhenNothingIsDue) {
    ASSERT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 1);
    EXPECT_EQ(take().size(), 2560u);
    EXPECT_EQ(take().size(), 2560u);
    // Once packets flow, each unit taken moves the play-out time by one step.
    const auto packets = makePackets(3);
    for (int i = 0; i < 3; ++i) {
        OsmoSJitterPutPacket(jitter, packets[i].data(), static_cast<int32_t>(packets[i].size()),
                             1000 + i * 40);
    }
    EXPECT_EQ(take().size(), 2560u);
    // Only differences from this reading are checked, since units were already taken before the
    // first packet arrived.
    const int after = OsmoSJitterGetNowTimestamp(jitter);
    EXPECT_EQ(take().size(), 2560u);
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), after + 40);
    EXPECT_EQ(take().size(), 2560u);
    EXPECT_EQ(take().size(), 2560u) << "after the last packet: concealment";
    // Three units were taken since the reading, 3 * 40 = 120, so a concealed unit moves the time
    // on like a received one.
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), after + 120);
}

TEST_F(JitterTest, PlaysPacketsInTimeStampOrderThroughLoss) {
    ASSERT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 1);
    const int count = 10;
    const auto packets = makePackets(count);
    // Arrival order with packet 3 lost and 5/6 swapped.
    for (int i : {0, 1, 2, 4, 6, 5, 7, 8, 9}) {
        // All packets go in before the first unit is taken, so 5 can still be sorted ahead of 6.
        ASSERT_EQ(OsmoSJitterPutPacket(jitter, packets[i].data(),
                                       static_cast<int32_t>(packets[i].size()), i * 40),
                  1);
    }
    // What a decoder makes of the packets in time order, with the gap concealed.
    CodecHandle reference(3);
    WAVEFORMATEX c = raw;
    ASSERT_EQ(OsmoInitializeAudioCodec(reference.h, 0, &raw, sizeof raw, &c, sizeof c), 1);
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> expected(2560);
        int32_t length = 2560;
        const bool lost = i == 3;
        // The null pointer alone marks the loss; the size passed with it is still that of packet
        // 3.
        ASSERT_EQ(
            OsmoAudioCodecDecode(reference.h, lost ? nullptr : packets[i].data(),
                                 static_cast<int32_t>(packets[i].size()), expected.data(), &length),
            1);
        // The comparison is byte for byte, which holds only if the jitter buffer's decoder went
        // through the same packets and the same concealment in the same order as the reference.
        EXPECT_EQ(take(), expected) << "unit " << i;
    }
    EXPECT_EQ(OsmoSJitterGetNowTimestamp(jitter), count * 40);
    int32_t units = -1, concealed = -1;
    EXPECT_EQ(OsmoSJitterGetCounts(jitter, &units, &concealed), 1);
    EXPECT_EQ(units, count);
    EXPECT_EQ(concealed, 1) << "only the lost packet 3";

    OsmoResetSJitter(jitter);
    EXPECT_EQ(take().size(), 2560u) << "still initialised after a reset";
    OsmoCloseSJitter(jitter);
    // Unlike a reset, closing ends the initialised state, so the next take must fail.
    int32_t length = 2560;
    std::vector<uint8_t> out(2560);
    EXPECT_EQ(OsmoSJitterGetPacket(jitter, out.data(), &length), 0);
}

TEST_F(JitterTest, NeverWritesPastASmallBuffer) {
    ASSERT_EQ(OsmoInitialSJitter(jitter, 16000, 640, 2), 1);
    const auto packets = makePackets(1);
    OsmoSJitterPutPacket(jitter, packets[0].data(), static_cast<int32_t>(packets[0].size()), 0);
    // A frame of 1280 bytes written despite the 1000 offered would still land inside these 1300,
    // where the loop below finds it.
    std::vector<uint8_t> out(1300, 0xEE);
    int32_t length = 1000;
    EXPECT_EQ(OsmoSJitterGetPacket(jitter, out.data(), &length), 1);
    EXPECT_EQ(length, 0) << "not even one frame fits";
    for (std::size_t i = 1000; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0xEE);
    }
}

// --- preprocessor -------------------------------------------------------------

TEST(AudioProcessor, SuppressesSteadyNoise) {
    OsmoHandle p = OsmoCreateAudioProcessor();
    ASSERT_NE(p, nullptr);
    OsmoAudioProcessorProcess(p, nullptr, 0);  // not initialised: nothing happens
    OsmoInitialAudioProcessor(p, 16000, 320);
    OsmoInitialAudioProcessor(p, 8000, 160);  // already initialised: ignored
    OsmoAudioProcessorSetParam(p, 1, 2);
    uint32_t seed = 12345;
    double inEnergy = 0, outEnergy = 0;
    for (int f = 0; f < 200; ++f) {
        std::vector<int16_t> frame(320);
        for (auto& s : frame) {
            // Unsigned arithmetic wraps by definition, so the fixed seed gives the same noise on
            // every run.
            seed = seed * 1103515245 + 12345;
            // The remainder is 0 to 2000, shifted to -1000 to 1000. The cast to int comes before
            // the subtraction, which would otherwise wrap for values below 1000.
            s = static_cast<int16_t>(static_cast<int>((seed >> 16) % 2001) - 1000);
        }
        // Processing overwrites the frame in place, so the input is copied first for the
        // comparison.
        const std::vector<int16_t> input = frame;
        OsmoAudioProcessorProcess(p, frame.data(), 0);
        if (f >= 100) {  // after the noise estimate has settled
            inEnergy += rms(channel(input, 1, 0));
            outEnergy += rms(channel(frame, 1, 0));
        }
    }
    // Both sums add up rms values over the same 100 frames, so their ratio compares average
    // levels; -6 dB is about half.
    EXPECT_LT(decibels(outEnergy / inEnergy), -6.0);
    OsmoDeinitialAudioProcessor(p);
    // The second call finds nothing initialised and must be harmless.
    OsmoDeinitialAudioProcessor(p);
    OsmoDestroyAudioProcessor(p);
}

}  // namespace

}  // namespace parla::media::test
