// YUV4MPEG2 files (4:2:0 only), read frame by frame and looped at the end:
// the test camera's picture source.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace parla::media {

struct Y4mHeader {
    int width = 0;
    int height = 0;
    int rateNumerator = 30;  // frames per second = numerator / denominator
    int rateDenominator = 1;
    int frameBytes() const { return width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2); }
};

// Parses the stream header line (without its line end); false for anything
// but a 4:2:0 stream of a sane size and rate.
bool parseY4mHeader(std::string_view line, Y4mHeader* header);

class Y4mReader {
  public:
    // False with a reason when the file cannot be read as 4:2:0 YUV4MPEG2.
    bool open(const std::string& path, std::string* error);
    const Y4mHeader& header() const { return header_; }
    // The next frame's planes (the first again after the last); false when the file fails.
    bool next(std::vector<std::uint8_t>& frame);

  private:
    bool readFrame(std::vector<std::uint8_t>& frame);

    std::ifstream file_;
    Y4mHeader header_;
    std::streampos firstFrame_{};
};

}  // namespace parla::media
