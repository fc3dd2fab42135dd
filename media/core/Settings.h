// Process-wide settings of the media library (set through OsmoSetSetting).
#pragma once

#include <string>

namespace parla::media {

struct Settings {
    static bool set(const std::string& key, const char* value);
    // ALSA PCM and mixer name used by every device object.
    static std::string alsaDevice();
    // "SoundBackend": "auto", "alsa" or "pulse"; empty when not set (the
    // environment decides, see media/audio/SoundBackend.h).
    static std::string soundBackend();
    // Command line of the volume-control program (split at blanks, no shell).
    static std::string volumeControlProgram();
    // Diagnostic log file of DSOut; empty: no log.
    static std::string dsOutLogPath();
    // At most this much sound waits in a playout device ("PlayoutCeilingMs",
    // default kDefaultPlayoutCeilingMs); 0: no ceiling, the device queues
    // whatever it is given.
    static constexpr int kDefaultPlayoutCeilingMs = 50;
    static int playoutCeilingMs();
    // What a playout device with a ceiling keeps queued at least, and no
    // more than a little above for long ("PlayoutTargetMs", at most the
    // ceiling).
    static constexpr int kDefaultPlayoutTargetMs = 20;
    static int playoutTargetMs();
    // The Speex jitter buffers' margin ("JitterMarginMs", ms of safety kept
    // beyond the delay the buffer finds) and the share of late packets it
    // accepts ("JitterMaxLateRate", percent, 1 to 100); taken when a buffer
    // is set up.
    static constexpr int kDefaultJitterMarginMs = 0;
    static constexpr int kDefaultJitterMaxLateRate = 4;
    static int jitterMarginMs();
    static int jitterMaxLateRate();
    // Command line of the camera-settings program ("-d NODE" is appended).
    static std::string videoConfigProgram();
    // The test camera listed after the real ones; empty: none.
    static std::string videoTestSource();
};

}  // namespace parla::media
