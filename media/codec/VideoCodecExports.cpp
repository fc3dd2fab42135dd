// Exports of the video codecs.
#include "media/Osmo.h"
#include "media/codec/VideoCodec.h"

using parla::media::fromHandle;
using parla::media::guarded;
using parla::media::VideoCodec;

extern "C" {

// An unknown code makes createVideoCodec return null, and that null goes through publish like any
// other result.
OsmoHandle OsmoCreateVideoCodec(uint32_t fourcc) {
    return guarded<OsmoHandle>(nullptr, [&]() -> OsmoHandle {
        return parla::media::publish(parla::media::createVideoCodec(fourcc),
                                     parla::media::Family::kVideoCodec);
    });
}

int32_t OsmoInitializeVideoCodec(OsmoHandle h, int32_t mode, const BITMAPINFOHEADER* raw,
                                 int32_t rawLength, BITMAPINFOHEADER* coded, int32_t codedLength,
                                 int32_t bitRate, int32_t keySeconds, int32_t frameMs) {
    // A handle that gives no codec returns 0, the same value as a failed Initialize.
    auto* codec = fromHandle<VideoCodec>(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] {
        return codec->Initialize(mode, raw, rawLength, coded, codedLength, bitRate, keySeconds,
                                 frameMs);
    });
}

// Passes the handle to the audio export, so a change to that function also changes how video
// codecs are shut down.
int32_t OsmoDeinitializeVideoCodec(OsmoHandle h) {
    return OsmoDeinitializeAudioCodec(h);
}

// outLength holds the capacity of out on entry and the bytes written on success; keyFrame must not
// be null, or Encode returns 0.
int32_t OsmoVideoCodecEncode(OsmoHandle h, const void* image, int32_t imageLength, void* out,
                             int32_t* outLength, int32_t* keyFrame) {
    auto* codec = fromHandle<VideoCodec>(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Encode(image, imageLength, out, outLength, keyFrame); });
}

// flags is passed on to VideoCodec::Decode, which ignores it.
int32_t OsmoVideoCodecDecode(OsmoHandle h, const void* frame, int32_t frameLength, void* image,
                             int32_t* imageLength, int32_t flags) {
    auto* codec = fromHandle<VideoCodec>(h);
    if (codec == nullptr) {
        return 0;
    }
    return guarded(0, [&] { return codec->Decode(frame, frameLength, image, imageLength, flags); });
}

}  // extern "C"
