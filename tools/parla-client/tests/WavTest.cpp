// The headless client's sound files: what it writes reads back, what it refuses,
// and the conversion of any file to the session's 16 kHz stereo.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"
#include "tools/parla-client/Wav.h"

namespace parla::tools {
namespace {

std::vector<std::int16_t> tone(int rate, int channels, double hz, double seconds) {
    const auto frames = static_cast<std::size_t>(rate * seconds);
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel its own level, so that the channels can be told apart.
            const double level = 10000.0 / (c + 1);
            out[i * channels + c] =
                static_cast<std::int16_t>(level * std::sin(2 * M_PI * hz * i / rate));
        }
    }
    return out;
}

bool writeFile(const std::string& path, int format, int rate, int channels,
               const std::vector<std::int16_t>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        return false;
    }
    const sf_count_t frames = static_cast<sf_count_t>(samples.size() / channels);
    const bool ok = sf_writef_short(f, samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
}

TEST(Wav, WhatTheWriterWritesReadsBackWithAPlainHeader) {
    const testsupport::TempDir dir("parla-client-wav");
    const std::string path = dir.file("out.wav");
    const auto samples = tone(16000, 2, 440, 0.5);
    {
        WavWriter w;
        ASSERT_TRUE(w.open(path, 16000, 2));
        w.write(samples.data(), samples.size() / 2);
        w.write(samples.data() + samples.size() / 2, samples.size() / 2);
    }
    // A 44-byte header before the samples: what readers of the recordings expect.
    EXPECT_EQ(std::filesystem::file_size(path), 44 + samples.size() * 2);
    std::string why;
    const auto back = readWav(path, &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->rate, 16000);
    EXPECT_EQ(back->channels, 2);
    EXPECT_EQ(back->samples, samples);
    EXPECT_FALSE(WavWriter().open(dir.file("no-such-folder/out.wav"), 16000, 2));
}

TEST(Wav, ReadsOnly16BitPcmWaveFiles) {
    const testsupport::TempDir dir("parla-client-wav");
    const auto samples = tone(16000, 1, 440, 0.1);
    struct Case {
        const char* name;
        int format;  // 0: not written by libsndfile
        const char* why;
    };
    const Case cases[] = {
        {"missing.wav", 0, "cannot open"},
        {"text.wav", 0, "not a RIFF WAVE file"},
        {"aiff.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "not a RIFF WAVE file"},
        {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, "only 16-bit PCM with 1-16 channels is read"},
        {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT,
         "only 16-bit PCM with 1-16 channels is read"},
        {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, "only 16-bit PCM with 1-16 channels is read"},
    };
    testsupport::writeFile(dir.file("text.wav"), "RIFF, but only in words\n");
    for (const Case& c : cases) {
        if (c.format != 0) {
            ASSERT_TRUE(writeFile(dir.file(c.name), c.format, 16000, 1, samples)) << c.name;
        }
        std::string why;
        EXPECT_FALSE(readWav(dir.file(c.name), &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    ASSERT_TRUE(writeFile(dir.file("ok.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, samples));
    const auto ok = readWav(dir.file("ok.wav"), nullptr);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->samples, samples);
}

// The conversion keeps the length in time, the pitch and the level, and starts the
// sound at the first sample (no filter delay in front).
TEST(Wav, AnyRateAndChannelCountBecomesSixteenKilohertzStereo) {
    struct Case {
        int rate;
        int channels;
    };
    const Case cases[] = {{16000, 1}, {16000, 2}, {8000, 1}, {11025, 2}, {44100, 3}, {48000, 1}};
    constexpr double kHz = 1000, kSeconds = 0.5;
    for (const Case& c : cases) {
        WavData in;
        in.rate = c.rate;
        in.channels = c.channels;
        in.samples = tone(c.rate, c.channels, kHz, kSeconds);
        const auto out = toSessionFormat(in);
        const std::size_t frames = in.samples.size() / c.channels;
        ASSERT_EQ(out.size(), 2 * (frames * 16000 / c.rate)) << c.rate;
        // Left from the first channel, right from the second (the first again for mono);
        // compared with the tone made at 16 kHz, away from the last few milliseconds.
        const auto ideal = tone(16000, 2, kHz, kSeconds);
        double signal = 0, noise = 0;
        for (std::size_t i = 0; i + 160 < out.size() / 2; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                const double want = c.channels == 1 ? ideal[2 * i] : ideal[2 * i + ch];
                const double err = out[2 * i + ch] - want;
                signal += want * want;
                noise += err * err;
            }
        }
        const double snr = 10 * std::log10(signal / std::max(noise, 1.0));
        EXPECT_GT(snr, c.rate == 16000 ? 90 : 30) << c.rate << " Hz, " << c.channels << " ch";
    }
    EXPECT_TRUE(toSessionFormat(WavData{}).empty());
}

}  // namespace
}  // namespace parla::tools
