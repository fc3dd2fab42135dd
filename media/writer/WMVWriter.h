// The Windows Media (ASF) file writer: already-compressed samples of up to 16
// declared streams go into an ASF file through libavformat's muxer, without
// re-encoding. Not locked: the caller serialises its calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "media/core/OsmoObject.h"

struct AVFormatContext;

namespace parla::media {

class WMVWriter final : public OsmoObject {
  public:
    static constexpr int kMaxStreams = 16;
    static constexpr int kFailed = -1;
    // Sample times are kept in 100-ns units.
    static constexpr std::int64_t kUnitsPerMs = 10000;
    static constexpr std::int64_t kUnitsPerSecond = 10000000;

    struct StreamRecord {
        bool inUse = false;
        int streamNumber = -1;  // index + 1 once started
        int inputFlag = 0;      // 0: written to its stream, 1: through the writer's input
        bool video = false;
        std::uint32_t subtype = 0;         // four-character code or format tag
        std::vector<std::uint8_t> format;  // VIDEOINFOHEADER + bitmap header, or WAVEFORMATEX
    };

    WMVWriter() = default;
    ~WMVWriter() override;

    // Stream index 0..15, or kFailed.
    int addVideoStream(const BITMAPINFOHEADER* header, int headerLength, int bitRate,
                       int framesPerSecond, int inputFlag);
    int addAudioStream(const WAVEFORMATEX* format, int formatLength, int inputFlag);
    // 1 writing; 0 already started or the file could not be begun (the stream
    // records stay). The name is in the service code page.
    int start(const char* fileName);
    // 1 written; kFailed.
    int write(int stream, std::int64_t timeMs, const void* data, int length, int keyFlag);
    // Finishes the file and forgets the streams. 1.
    int stop();

    bool started() const { return started_; }
    const StreamRecord& record(int index) const { return records_[index]; }
    // The time a sample written at timeMs carries, in 100-ns units.
    static std::int64_t sampleTime(std::int64_t timeMs) { return timeMs * kUnitsPerMs; }

  private:
    int freeRecord() const;
    bool addStreamToFile(StreamRecord& record, int index);
    void release();

    std::array<StreamRecord, kMaxStreams> records_{};
    AVFormatContext* context_ = nullptr;
    bool started_ = false;
    std::string path_;
};

}  // namespace parla::media
