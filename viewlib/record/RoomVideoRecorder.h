// Mode 1: records the remote video at display position 0, re-encoded at
// 352 x 288, 512 kbit/s, 25 frames/s. Pictures come from the video player's
// thread; start and stop from the application's thread. One lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "media/Osmo.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "viewlib/record/RecordFormats.h"

namespace parla::viewlib::record {

class RoomVideoRecorder {
  public:
    static constexpr int kWidth = 352;
    static constexpr int kHeight = 288;
    static constexpr int kBits = 24;
    static constexpr int kImageSize = (kWidth * kBits / 8 + 3) / 4 * 4 * kHeight;  // 304 128
    static constexpr int kBitRate = 512000;
    static constexpr int kKeySeconds = 4;
    static constexpr int kFrameMs = 40;
    static constexpr int kEncodeBufferBytes = 1500000;
    static constexpr int kFormatBufferBytes = 1000;
    static constexpr int kRecordedPosition = 0;

    RoomVideoRecorder(const platform::Clock& clock, platform::Log& log);
    ~RoomVideoRecorder();
    RoomVideoRecorder(const RoomVideoRecorder&) = delete;
    RoomVideoRecorder& operator=(const RoomVideoRecorder&) = delete;

    // A new writer and encoder (replacing running ones) started on the file;
    // the start tick (never 0).
    std::uint32_t start(const char* fileName);
    // Stops the writer and frees the encoder, the audio codec and the writer. 0.
    int stop();
    bool recording() const { return startTick_.load() != 0; }
    // A decoded picture of the video player; only position 0 is recorded.
    // A 352 x 288 24-bit picture goes to the encoder as it is; pictures of
    // other sizes or depths (16, 24, 32 bits) are scaled to it first.
    void onPicture(const void* pixels, int bytes, const BITMAPINFOHEADER& format, int position);
    // The picture scaled to the recorder's 352 x 288 24-bit input (nearest
    // pixel). False for a format it does not take or too few bytes.
    static bool scalePicture(const void* pixels, int bytes, const BITMAPINFOHEADER& format,
                             std::uint8_t* out);

    // The four-character code the recording is encoded with (0 none).
    std::uint32_t codec() const;
    int framesWritten() const { return frames_.load(); }

  private:
    void releaseLocked();
    bool createEncoderLocked();

    const platform::Clock& clock_;
    platform::Log& log_;
    mutable std::mutex mutex_;
    OsmoHandle writer_ = nullptr;              // guarded by mutex_
    OsmoHandle encoder_ = nullptr;             // guarded by mutex_
    OsmoHandle audioCodec_ = nullptr;          // guarded by mutex_
    std::uint32_t codec_ = 0;                  // guarded by mutex_
    int videoStream_ = -1;                     // guarded by mutex_
    int audioStream_ = -1;                     // guarded by mutex_
    std::vector<std::uint8_t> outputFormat_;   // guarded by mutex_
    std::vector<std::uint8_t> encoded_;        // guarded by mutex_
    std::vector<std::uint8_t> scaled_;         // guarded by mutex_
    std::atomic<std::uint32_t> startTick_{0};  // written under mutex_
    std::atomic<int> frames_{0};
};

}  // namespace parla::viewlib::record
