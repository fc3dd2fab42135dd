// A Speex jitter buffer with its own Speex decoder: packets go in with their
// time stamps, one decoded unit comes out per call at a fixed pace.
#pragma once

#include <speex/speex_jitter.h>

#include <array>
#include <cstdint>
#include <mutex>

#include "media/codec/SpeexCodec.h"
#include "media/core/OsmoObject.h"

namespace parla::media {

class SJitter final : public OsmoObject {
  public:
    static constexpr int kWorkBufferBytes = 2048;

    SJitter() = default;
    ~SJitter() override;

    int initial(int sampleRate, int samplesPerUnit, int channels);
    void close();
    void reset();
    int put(const void* data, int length, int timestamp);
    int get(void* pcm, int* pcmLength);
    int nowTimestamp();
    struct Counts {
        std::uint32_t units = 0;      // taken since initial()
        std::uint32_t concealed = 0;  // of them: no packet was due
    };
    // 1 and the counts when initialised, else 0.
    int counts(Counts& out);

    int bytesPerUnit() const { return bytesPerUnit_; }

  private:
    void closeLocked();

    std::mutex lock_;
    bool initialized_ = false;                   // guarded by lock_
    SpeexCodec decoder_;                         // guarded by lock_
    JitterBuffer* jitter_ = nullptr;             // guarded by lock_
    int sampleRate_ = 0;                         // guarded by lock_
    int bytesPerUnit_ = 0;                       // guarded by lock_
    int step_ = 0;                               // guarded by lock_
    Counts counts_;                              // guarded by lock_
    std::array<char, kWorkBufferBytes> work_{};  // guarded by lock_
};

}  // namespace parla::media
