/*
 * Reads 16-bit WAV files with libsndfile, converts them to the session's 16 kHz stereo with the
 * Speex resampler and writes WAV files. A clip passes through readWav() and then
 * toSessionFormat(), which expects the checked rate and channels of the first. WavWriter stands
 * apart: open, write any number of blocks, then close.
 */
#include "Wav.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <memory>

namespace parla::tools {
namespace {

constexpr int kSessionRate = 16000;
constexpr std::size_t kMaxSamples = 128u << 20;  // 256 MiB of 16-bit samples

// unique_ptr does not call its deleter for null, so neither deleter tests for it.
struct CloseFile {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
struct DestroyResampler {
    void operator()(SpeexResamplerState* s) const { speex_resampler_destroy(s); }
};

}  // namespace

std::optional<WavData> readWav(const std::string& path, std::string* why) {
    auto fail = [&](const char* text) {
        if (why != nullptr) {
            *why = text;
        }
        return std::nullopt;
    };
    SF_INFO info{};
    std::unique_ptr<SNDFILE, CloseFile> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        // With no handle, sf_error(nullptr) tells why the open failed: a system error or a format
        // that was not recognised.
        return fail(sf_error(nullptr) == SF_ERR_SYSTEM ? "cannot open" : "not a RIFF WAVE file");
    }
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        return fail("not a RIFF WAVE file");
    }
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16 || info.channels < 1 ||
        info.channels > 16 || info.samplerate < 1000 || info.samplerate > 384000) {
        return fail("only 16-bit PCM with 1-16 channels is read");
    }
    // Multiplied in 64 bits, so a huge frame count cannot wrap past the limit where size_t has 32
    // bits.
    if (info.frames < 0 || static_cast<std::uint64_t>(info.frames) * info.channels > kMaxSamples) {
        return fail("too large");
    }
    WavData out;
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_short(file.get(), out.samples.data(), info.frames);
    // A file may hold less than its header says: of 1000 promised frames with 600 present, 600 are
    // kept. A negative count becomes 0.
    out.samples.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * info.channels);
    return out;
}

std::vector<std::int16_t> toSessionFormat(const WavData& in) {
    // Empty input gives an empty result, and so does a resampler that cannot be made.
    const std::size_t frames = in.channels > 0 ? in.samples.size() / in.channels : 0;
    if (frames == 0) {
        return {};
    }
    std::vector<std::int16_t> stereo(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int16_t* frame = in.samples.data() + i * in.channels;
        stereo[2 * i] = frame[0];
        // Mono gives min(1, 0) = 0, so both sides get the same sample. Channels beyond the second
        // are left out.
        stereo[2 * i + 1] = frame[std::min(1, in.channels - 1)];
    }
    if (in.rate == kSessionRate) {
        return stereo;
    }
    int error = 0;
    std::unique_ptr<SpeexResamplerState, DestroyResampler> resampler(
        speex_resampler_init(2, static_cast<spx_uint32_t>(in.rate), kSessionRate,
                             SPEEX_RESAMPLER_QUALITY_DEFAULT, &error));
    if (!resampler) {
        return {};
    }
    // Without the filter's delay: the sound starts at the first output sample, and
    // the input's last samples are pushed out by as many silent ones.
    speex_resampler_skip_zeros(resampler.get());
    const std::size_t tail = speex_resampler_get_input_latency(resampler.get());
    stereo.resize(stereo.size() + 2 * tail, 0);
    // The length the sound should have: 44100 frames at 44100 Hz give 16000. In 32 bits the
    // product would overflow from 268436 frames on.
    const std::size_t wanted =
        static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * kSessionRate / in.rate);
    std::vector<std::int16_t> out(2 * (wanted + tail + 16));
    // Counts are per channel. The call replaces them with what it really used and produced, so
    // outFrames is read again below.
    spx_uint32_t inFrames = static_cast<spx_uint32_t>(stereo.size() / 2);
    spx_uint32_t outFrames = static_cast<spx_uint32_t>(out.size() / 2);
    speex_resampler_process_interleaved_int(resampler.get(), stereo.data(), &inFrames, out.data(),
                                            &outFrames);
    // Cuts off what the silent tail added.
    out.resize(2 * std::min<std::size_t>(outFrames, wanted));
    return out;
}

bool WavWriter::open(const std::string& path, int rate, int channels) {
    // A writer that is opened again finishes its earlier file first.
    close();
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    channels_ = channels;
    return file_ != nullptr;
}

void WavWriter::write(const std::int16_t* samples, std::size_t count) {
    if (file_ == nullptr || channels_ <= 0) {
        return;
    }
    // count covers all channels, the library wants frames: 1280 stereo samples are 640 frames.
    sf_writef_short(file_, samples, static_cast<sf_count_t>(count / channels_));
}

void WavWriter::close() {
    if (file_ == nullptr) {
        return;
    }
    sf_close(file_);
    // Cleared so that a second close() does nothing and later writes are ignored.
    file_ = nullptr;
}

}  // namespace parla::tools
