// The headless client's video: where its camera pictures come from (the
// media library's test pattern or a Y4M file as the test camera) and the
// received pictures written to a folder as PPM files named by count, sender
// and display position.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace parla::tools {

// "--video" value: "0" off, "1" on (the first camera, or the still picture
// when there is none), "pattern" the test pattern, anything else a Y4M file.
struct VideoChoice {
    int enabled = 0;
    std::string testSource;  // empty: real cameras only
};
VideoChoice parseVideoChoice(const std::string& value);

class VideoSaver {
  public:
    // False when the folder cannot be made.
    bool open(const std::string& folder);
    bool isOpen() const { return !folder_.empty(); }
    // Also print "FRAME_TIME sid= pos= counter= ms=" for every picture, own
    // previews (sid and pos -1) included: the test pattern's frame counter
    // read back from the picture and the monotonic clock in milliseconds.
    void setFrameTimes(bool on) { frameTimes_ = on; }
    // Where those lines go (one whole line per call).
    std::function<void(const std::string&)> print;
    // The session library's frame callback; user = a VideoSaver.
    static void callback(const void* pixels, std::int32_t bytes, const void* bitmapInfo, void* user,
                         std::int32_t sid, std::int32_t position);
    std::uint64_t saved() const { return count_.load(); }

  private:
    void save(const void* pixels, std::int32_t bytes, const void* bitmapInfo, std::int32_t sid,
              std::int32_t position);
    std::string folder_;
    bool frameTimes_ = false;
    std::atomic<std::uint64_t> count_{0};
    std::mutex mutex_;
};

// Writes a 24-bit bottom-up BGR picture as a binary PPM. False on failure.
bool writePpm(const std::string& path, const std::uint8_t* bgr, int width, int height);

}  // namespace parla::tools
