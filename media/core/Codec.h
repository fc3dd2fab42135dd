// The interface shared by the audio and the video codecs.
#pragma once

#include <cstdint>
#include <vector>

#include "media/core/OsmoObject.h"

namespace parla::media {

class Codec : public OsmoObject {
  public:
    static constexpr int kDecoder = 0;
    static constexpr int kEncoder = 1;

    // Always begins with Deinitialize; a failed Initialize leaves the codec
    // uninitialised. The video codecs use the three trailing integers.
    virtual int Initialize(int mode, const void* raw, int rawLength, void* coded, int codedLength,
                           int a = 0, int b = 0, int c = 0) = 0;
    // 1; nothing to do on an uninitialised codec.
    virtual int Deinitialize() = 0;
    // *outLength: capacity on entry, bytes written on return.
    virtual int Decode(const void* in, int inLength, void* out, int* outLength, int flags = 0) = 0;
    virtual int Encode(const void* in, int inLength, void* out, int* outLength,
                       int* keyFrame = nullptr) = 0;

    bool initialized() const { return initialized_; }
    int mode() const { return mode_; }

  protected:
    bool initialized_ = false;
    int mode_ = kDecoder;
    std::vector<std::uint8_t> rawFormat_;    // private copy of the raw format record
    std::vector<std::uint8_t> codedFormat_;  // private copy of the coded format record
};

}  // namespace parla::media
