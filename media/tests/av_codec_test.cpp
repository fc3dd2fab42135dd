/*
 * Feeds generated tones through the audio codec functions and judges the result by pitch and
 * loudness, since lossy coding changes the samples themselves. A round trip uses one codec object
 * to encode and a second to decode, linked by the byte stream and the coded format record, which
 * the encoder's set-up may fill in. The middle of the decoded sound is then measured on each
 * channel. Other tests cover PCM conversion, samples carried between calls, and refused set-ups. A
 * codec object has to be initialized successfully before it encodes or decodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "media/Osmo.h"
#include "media/tests/TestSignal.h"

namespace parla::media::test {

namespace {

// A coded record with room for set-up bytes behind it.
struct CodedFormat {
    WAVEFORMATEX head{};
    // Must follow head directly: callers pass &coded.head with sizeof coded, so both parts are
    // handed over as one record.
    uint8_t extra[64] = {};
};

CodedFormat codedFormat(int tag, int rate, int channels, int bitsPerSecond, int bits = 0) {
    CodedFormat c;
    c.head.wFormatTag = static_cast<uint16_t>(tag);
    c.head.nChannels = static_cast<uint16_t>(channels);
    c.head.nSamplesPerSec = static_cast<uint32_t>(rate);
    c.head.nAvgBytesPerSec = static_cast<uint32_t>(bitsPerSecond / 8);
    c.head.wBitsPerSample = static_cast<uint16_t>(bits);
    // Announces the room in extra. nBlockAlign stays 0 here, for the caller or the encoder to set.
    c.head.cbSize = sizeof c.extra;
    return c;
}

// Owns its handle, so it should not be copied: both copies would destroy the same handle.
struct Codec {
    explicit Codec(int type) : h(OsmoCreateAudioCodec(type)) {}
    ~Codec() { OsmoDestroyAudioCodec(h); }
    OsmoHandle h;
};

// Encodes the signal in 40 ms pieces, then decodes the stream in other-sized pieces.
std::vector<int16_t> roundTrip(int type, const WAVEFORMATEX& raw, CodedFormat& coded,
                               const std::vector<int16_t>& signal) {
    Codec enc(type), dec(type);
    WAVEFORMATEX r = raw;
    // Mode 1 sets up encoding and mode 0 decoding. coded is passed writable, so what the encoder
    // enters there reaches the decoder's set-up below and the calling test.
    EXPECT_EQ(OsmoInitializeAudioCodec(enc.h, 1, &r, sizeof r, &coded.head, sizeof coded), 1);
    std::vector<uint8_t> stream;
    // A twenty-fifth of a second: 64000 bytes per second give 2560 bytes, or 640 stereo frames of
    // 16 bits.
    const int piece = static_cast<int>(raw.nAvgBytesPerSec / 25);
    const auto* bytes = reinterpret_cast<const uint8_t*>(signal.data());
    const int total = static_cast<int>(signal.size() * 2);
    for (int pos = 0; pos < total; pos += piece) {
        std::vector<uint8_t> out(65536);
        // Goes in as the room in out and comes back as the bytes written, so it is set anew for
        // each call. It may come back as 0 while the codec gathers input.
        int32_t n = static_cast<int32_t>(out.size());
        EXPECT_EQ(
            OsmoAudioCodecEncode(enc.h, bytes + pos, std::min(piece, total - pos), out.data(), &n),
            1);
        stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(OsmoInitializeAudioCodec(dec.h, 0, &r, sizeof r, &coded.head, sizeof coded), 1);
    std::vector<uint8_t> decoded;
    // Whole blocks for block codecs (several per call), odd pieces otherwise.
    const int block = coded.head.nBlockAlign;
    // A block of 1024 gives 1024 * max(3, 4) = 4096 bytes, and one of 2000 gives 2000 * 3 = 6000.
    // Without a block size, 777-byte pieces cut the stream at arbitrary places, so the decoder has
    // to carry the rest over.
    const int chunk = block > 0 ? block * std::max(3, 4096 / block) : 777;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
        std::vector<uint8_t> out(400000);
        int32_t n = static_cast<int32_t>(out.size());
        const int len = static_cast<int>(std::min<std::size_t>(chunk, stream.size() - pos));
        EXPECT_EQ(OsmoAudioCodecDecode(dec.h, stream.data() + pos, len, out.data(), &n), 1);
        decoded.insert(decoded.end(), out.begin(), out.begin() + n);
    }
    return toSamples(decoded);
}

void expectTone(const std::vector<int16_t>& decoded, int rate, int channels, double hz,
                double amplitude, std::size_t minFrames) {
    // On failure this leaves just the helper, not the calling test; it also keeps the measurements
    // below from running on too little sound.
    ASSERT_GE(decoded.size() / channels, minFrames);
    // Leave out the codec's start-up and its end.
    const std::size_t frames = decoded.size() / channels;
    // A fifth goes at each end: of 32000 frames, 6400 to 25600 are measured.
    const std::size_t skip = frames / 5;
    std::vector<int16_t> middle(decoded.begin() + skip * channels,
                                decoded.begin() + (frames - skip) * channels);
    for (int c = 0; c < channels; ++c) {
        const auto x = channel(middle, channels, c);
        // Within 2 percent, so 588 to 612 Hz for a 600 Hz tone.
        EXPECT_NEAR(zeroCrossingHz(x, rate), hz, hz * 0.02) << "channel " << c;
        // Compares with the RMS of a pure sine; 2 dB either way allows roughly 0.79 to 1.26 times
        // the expected level.
        EXPECT_NEAR(decibels(rms(x) / (amplitude / std::sqrt(2.0))), 0, 2) << "channel " << c;
    }
}

TEST(AcmCodec, RoundTripsKeepToneAndLevel) {
    struct Case {
        const char* name;
        int tag, bitsPerSecond, bits, blockAlign;
    };
    const Case cases[] = {
        {"MP3", 85, 64000, 0, 0},        {"A-law", 6, 128000, 8, 2},
        {"mu-law", 7, 128000, 8, 2},     {"IMA ADPCM", 0x11, 64000, 4, 1024},
        {"MS ADPCM", 2, 64000, 4, 1024}, {"PCM", 1, 512000, 16, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WAVEFORMATEX raw = pcm(16000, 2);
        auto coded = codedFormat(c.tag, 16000, 2, c.bitsPerSecond, c.bits);
        // The 0 in the MP3 row names no block size in advance; the other rows fix theirs.
        coded.head.nBlockAlign = static_cast<uint16_t>(c.blockAlign);
        coded.head.cbSize = 0;
        const auto signal = tone(16000, 2, 600, 10000, 16000 * 2);
        const auto decoded = roundTrip(1, raw, coded, signal);
        // Two seconds go in and one must come back, which leaves room for codec delay and for an
        // end that is not flushed out.
        expectTone(decoded, 16000, 2, 600, 10000, 16000);
    }
}

TEST(AcmCodec, ConvertsPcmRateAndChannels) {
    const WAVEFORMATEX raw = pcm(16000, 2);
    WAVEFORMATEX target = pcm(8000, 1);
    Codec enc(1);
    WAVEFORMATEX r = raw;
    ASSERT_EQ(OsmoInitializeAudioCodec(enc.h, 1, &r, sizeof r, &target, sizeof target), 1);
    const auto signal = tone(16000, 2, 700, 9000, 16000);
    std::vector<int16_t> converted;
    for (int u = 0; u < 25; ++u) {
        std::vector<uint8_t> out(4000);
        int32_t n = static_cast<int32_t>(out.size());
        // 1280 samples are 640 stereo frames or 2560 bytes, so 25 calls use up the 16000 frames.
        ASSERT_EQ(OsmoAudioCodecEncode(enc.h, signal.data() + u * 1280, 2560, out.data(), &n), 1);
        // Half the rate and half the channels make 2560 / 4 = 640 bytes; 700 leaves room for a few
        // samples carried from an earlier call.
        EXPECT_LE(n, 700) << "about a quarter of the bytes";
        const auto s = toSamples(std::vector<uint8_t>(out.begin(), out.begin() + n));
        converted.insert(converted.end(), s.begin(), s.end());
    }
    // 8000 samples would be the full second; up to about 500 may still sit in the converter.
    EXPECT_GT(converted.size(), 7500u);
    expectTone(converted, 8000, 1, 700, 9000, 7500);
}

TEST(AcmCodec, CarriesPcmShortOfACodedBlock) {
    // IMA ADPCM codes blocks of a fixed number of samples (1024-byte blocks, mono: 2041).
    const WAVEFORMATEX raw = pcm(16000, 1);
    auto coded = codedFormat(0x11, 16000, 1, 64000, 4);
    // The 4-byte block header holds the first sample and the other 1020 bytes hold two each: 1 +
    // 2040 = 2041.
    coded.head.nBlockAlign = 1024;
    Codec enc(1);
    WAVEFORMATEX r = raw;
    ASSERT_EQ(OsmoInitializeAudioCodec(enc.h, 1, &r, sizeof r, &coded.head, sizeof coded), 1);
    const auto signal = tone(16000, 1, 500, 8000, 8000);
    std::vector<uint8_t> out(8192);
    int32_t n = static_cast<int32_t>(out.size());
    ASSERT_EQ(OsmoAudioCodecEncode(enc.h, signal.data(), 2000 * 2, out.data(), &n), 1);
    EXPECT_EQ(n, 0) << "2000 samples are short of a block";
    n = static_cast<int32_t>(out.size());
    ASSERT_EQ(OsmoAudioCodecEncode(enc.h, signal.data() + 2000, 41 * 2, out.data(), &n), 1);
    EXPECT_EQ(n, 1024) << "the carried samples and 41 more fill one block";
    n = static_cast<int32_t>(out.size());
    // 4082 samples make exactly two blocks, so the result also shows that nothing was left over
    // from the call before.
    ASSERT_EQ(OsmoAudioCodecEncode(enc.h, signal.data() + 2041, 2041 * 2 * 2, out.data(), &n), 1);
    EXPECT_EQ(n, 2048);
}

TEST(AcmCodec, RefusesMissingFormatsAndUnknownTags) {
    Codec c(1);
    WAVEFORMATEX raw = pcm(16000, 2);
    auto coded = codedFormat(0x7777, 16000, 2, 32000);
    EXPECT_EQ(OsmoInitializeAudioCodec(c.h, 1, &raw, sizeof raw, &coded.head, sizeof coded), 0);
    EXPECT_EQ(OsmoInitializeAudioCodec(c.h, 1, nullptr, sizeof raw, &coded.head, sizeof coded), 0);
    EXPECT_EQ(OsmoInitializeAudioCodec(c.h, 1, &raw, 0, &raw, sizeof raw), 0);
    uint8_t buffer[16];
    int32_t n = sizeof buffer;
    // With each set-up refused, the codec has no formats to work with and encoding must fail too.
    EXPECT_EQ(OsmoAudioCodecEncode(c.h, buffer, 4, buffer, &n), 0);
    // Too much for the carry buffer at once.
    WAVEFORMATEX mp3Raw = pcm(16000, 2);
    auto mp3 = codedFormat(85, 16000, 2, 64000);
    ASSERT_EQ(OsmoInitializeAudioCodec(c.h, 1, &mp3Raw, sizeof mp3Raw, &mp3.head, sizeof mp3), 1);
    // The output has plenty of room, so the refusal must come from the 200004 input bytes.
    std::vector<uint8_t> big(200004), out(400000);
    n = static_cast<int32_t>(out.size());
    EXPECT_EQ(
        OsmoAudioCodecEncode(c.h, big.data(), static_cast<int32_t>(big.size()), out.data(), &n), 0);
}

TEST(WmaCodec, Wma2RoundTripKeepsToneAndLevel) {
    const WAVEFORMATEX raw = pcm(22050, 2);
    auto coded = codedFormat(353, 22050, 2, 64000);
    const auto signal = tone(22050, 2, 800, 10000, 22050 * 2);
    const auto decoded = roundTrip(2, raw, coded, signal);
    // codedFormat() left this at 0, so a positive value must have come from the codec.
    EXPECT_GT(coded.head.nBlockAlign, 0) << "the encoder reports its packet size";
    expectTone(decoded, 22050, 2, 800, 10000, 22050);
}

TEST(WmaCodec, OnlyWma2EncodesAndOtherTagsFail) {
    struct Case {
        int tag;
        int mode;
    };
    // Mode 1 is encoding and 0 decoding. Tags 10 and 354 are tried for encoding alone, so nothing
    // is claimed here about decoding them.
    for (const Case& k : {Case{10, 1}, Case{354, 1}, Case{85, 1}, Case{85, 0}, Case{1, 0}}) {
        Codec c(2);
        WAVEFORMATEX raw = pcm(16000, 1);
        auto coded = codedFormat(k.tag, 16000, 1, 16000);
        EXPECT_EQ(
            OsmoInitializeAudioCodec(c.h, k.mode, &raw, sizeof raw, &coded.head, sizeof coded), 0)
            << "tag " << k.tag << " mode " << k.mode;
        uint8_t buffer[16];
        int32_t n = sizeof buffer;
        // A refused set-up must leave the object unable to decode, whichever mode was asked for.
        EXPECT_EQ(OsmoAudioCodecDecode(c.h, buffer, 4, buffer, &n), 0);
    }
}

}  // namespace

}  // namespace parla::media::test
