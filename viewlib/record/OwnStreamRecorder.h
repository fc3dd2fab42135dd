// Mode 0: records the own camera stream exactly as it is encoded for sending.
// The capture hub prepares it at every camera start and hands it each encoded
// frame while it records (capture thread); start and stop come from the
// application's thread. One lock serialises them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "media/Osmo.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "viewlib/record/RecordFormats.h"

namespace parla::viewlib::record {

class OwnStreamRecorder {
  public:
    OwnStreamRecorder(const platform::Clock& clock, platform::Log& log);
    ~OwnStreamRecorder();
    OwnStreamRecorder(const OwnStreamRecorder&) = delete;
    OwnStreamRecorder& operator=(const OwnStreamRecorder&) = delete;

    // Camera start: a new writer whose video stream has the encoder's output
    // format block (its first int32 is its length), and the MP3 stream when
    // the audio codec initialises. A recording that runs on the old writer is
    // finished first (its file stays whole); a start that has no writer yet
    // begins on the new one.
    void prepare(const void* formatBlock, int length);
    // The start tick (never 0).
    std::uint32_t start(const char* fileName);
    // The writer's stop result (1; -1 without a writer).
    int stop();
    bool recording() const { return startTick_.load() != 0; }
    // One encoded frame from the capture thread; ignored when not recording.
    void writeFrame(const void* data, int length, bool key);

    // Samples written since the last start (for tests and logs).
    int framesWritten() const { return frames_.load(); }
    int videoStream() const;
    int audioStream() const;

  private:
    void releaseLocked();
    // The video and MP3 streams on the writer (again after a stop, which
    // makes the writer forget them).
    void declareStreamsLocked();

    const platform::Clock& clock_;
    platform::Log& log_;
    mutable std::mutex mutex_;
    OsmoHandle writer_ = nullptr;              // guarded by mutex_
    OsmoHandle audioCodec_ = nullptr;          // guarded by mutex_
    Mp3WaveFormat audioFormat_{};              // guarded by mutex_
    int videoStream_ = -1;                     // guarded by mutex_
    int audioStream_ = -1;                     // guarded by mutex_
    std::vector<std::uint8_t> videoFormat_;    // guarded by mutex_
    bool declared_ = false;                    // guarded by mutex_
    bool writerStarted_ = false;               // guarded by mutex_
    std::string fileName_;                     // guarded by mutex_
    std::atomic<std::uint32_t> startTick_{0};  // written under mutex_
    std::atomic<int> frames_{0};
};

}  // namespace parla::viewlib::record
