// WAV files for the headless client, through libsndfile: reading 16-bit PCM
// files (resampled to 16 kHz stereo by the speexdsp resampler) and writing 16 kHz
// stereo files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sndfile.h>

namespace parla::tools {

struct WavData {
    int rate = 0;
    int channels = 0;
    std::vector<std::int16_t> samples;  // interleaved
};

// Nothing when the file is not a readable 16-bit PCM WAV (error text in *why).
std::optional<WavData> readWav(const std::string& path, std::string* why);
// Any rate, 1..n channels -> 16 kHz stereo (first two channels; mono doubled).
std::vector<std::int16_t> toSessionFormat(const WavData& in);

class WavWriter {
  public:
    ~WavWriter() { close(); }
    bool open(const std::string& path, int rate, int channels);
    void write(const std::int16_t* samples, std::size_t count);
    // Fills in the sizes and closes the file.
    void close();

  private:
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
};

}  // namespace parla::tools
