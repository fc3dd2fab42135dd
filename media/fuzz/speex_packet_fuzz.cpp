// Received voice packets: the Speex packet reader and the jitter buffer that
// takes them from the network.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/Osmo.h"

namespace {

WAVEFORMATEX stereo16k() {
    WAVEFORMATEX f{};
    f.wFormatTag = 1;
    f.nChannels = 2;
    f.nSamplesPerSec = 16000;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = 64000;
    f.wBitsPerSample = 16;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OsmoHandle decoder = [] {
        OsmoHandle h = OsmoCreateAudioCodec(3);
        WAVEFORMATEX raw = stereo16k();
        WAVEFORMATEX coded = raw;
        OsmoInitializeAudioCodec(h, 0, &raw, sizeof raw, &coded, sizeof coded);
        return h;
    }();
    static OsmoHandle jitter = [] {
        OsmoHandle h = OsmoCreateSJitter();
        OsmoInitialSJitter(h, 16000, 640, 2);
        return h;
    }();
    static int32_t timestamp = 0;
    // The first byte picks an odd capacity sometimes, to catch writes past it.
    const int32_t capacity = size > 0 && (data[0] & 1) ? 2000 : 2560;
    std::vector<uint8_t> pcm(static_cast<std::size_t>(capacity));
    int32_t length = capacity;
    OsmoAudioCodecDecode(decoder, data, static_cast<int32_t>(size), pcm.data(), &length);
    OsmoSJitterPutPacket(jitter, data, static_cast<int32_t>(size), timestamp);
    timestamp += 40;
    length = capacity;
    OsmoSJitterGetPacket(jitter, pcm.data(), &length);
    return 0;
}
