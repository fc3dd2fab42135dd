/*
 * Holds one set of values for the whole process behind a single mutex. Settings::set picks the
 * value by key, checks it where the key has rules and stores it; the getters return copies taken
 * under the same lock. A null value restores the default for every known key, and a refused value
 * leaves the former one in place.
 */
#include "media/core/Settings.h"

#include <cstdlib>
#include <mutex>

#include "media/audio/PulseClient.h"

namespace parla::media {
namespace {

const char* const kDefaultDevice = "default";
const char* const kDefaultVolumeControl = "pavucontrol --tab=4";
const char* const kDefaultVideoConfig = "qv4l2";

struct Values {
    std::mutex mutex;
    std::string device = kDefaultDevice;
    std::string soundBackend;
    std::string volumeControl = kDefaultVolumeControl;
    std::string dsOutLog;
    int playoutCeilingMs = Settings::kDefaultPlayoutCeilingMs;
    int playoutTargetMs = Settings::kDefaultPlayoutTargetMs;
    int jitterMarginMs = Settings::kDefaultJitterMarginMs;
    int jitterMaxLateRate = Settings::kDefaultJitterMaxLateRate;
    std::string videoConfig = kDefaultVideoConfig;
    std::string videoTestSource;
};

// The local static is built on first use, and the language makes that safe when several threads
// arrive at once.
Values& values() {
    static Values v;
    return v;
}

// A whole number in [low, high]; null gives the default.
bool setNumber(int& to, const char* value, int low, int high, int fallback) {
    if (value == nullptr) {
        to = fallback;
        return true;
    }
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // The whole text must be a number: "50" passes, "50ms" stops at the m and fails, and an empty
    // text fails because no digit was read. On overflow strtol returns the limit of long, which
    // lies outside the ranges used here.
    if (end == value || *end != '\0' || n < low || n > high) {
        return false;
    }
    to = static_cast<int>(n);
    return true;
}

}  // namespace

bool Settings::set(const std::string& key, const char* value) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    if (key == "AlsaDevice") {
        // An empty text counts as null here, so the device name never becomes empty.
        v.device = value != nullptr && *value != '\0' ? value : kDefaultDevice;
    } else if (key == "SoundBackend") {
        // Checked before the store, so a text that parseChoice turns down keeps the earlier
        // choice.
        if (value != nullptr && !pulse::parseChoice(value)) {
            return false;
        }
        // Null is stored as the empty text, which the getter's callers read as not set.
        v.soundBackend = value != nullptr ? value : "";
    } else if (key == "VolumeControlProgram") {
        // Only null brings back the default here; an empty text is stored as it is, unlike for
        // AlsaDevice and VideoConfigProgram.
        v.volumeControl = value != nullptr ? value : kDefaultVolumeControl;
    } else if (key == "DSOutLogPath") {
        v.dsOutLog = value != nullptr ? value : "";
    } else if (key == "PlayoutCeilingMs") {
        // The lower bound lets 0 through, since that value switches the ceiling off.
        return setNumber(v.playoutCeilingMs, value, 0, 10000, kDefaultPlayoutCeilingMs);
    } else if (key == "PlayoutTargetMs") {
        return setNumber(v.playoutTargetMs, value, 0, 10000, kDefaultPlayoutTargetMs);
    } else if (key == "JitterMarginMs") {
        return setNumber(v.jitterMarginMs, value, 0, 1000, kDefaultJitterMarginMs);
    } else if (key == "JitterMaxLateRate") {
        // The range starts at 1, so "0" is refused here though the other numbers accept it.
        return setNumber(v.jitterMaxLateRate, value, 1, 100, kDefaultJitterMaxLateRate);
    } else if (key == "VideoConfigProgram") {
        v.videoConfig = value != nullptr && *value != '\0' ? value : kDefaultVideoConfig;
    } else if (key == "VideoTestSource") {
        v.videoTestSource = value != nullptr ? value : "";
    } else {
        return false;
    }
    return true;
}

std::string Settings::alsaDevice() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    // The copy is made before the lock is released, so a later set cannot change the string the
    // caller holds.
    return v.device;
}

std::string Settings::soundBackend() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.soundBackend;
}

std::string Settings::volumeControlProgram() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.volumeControl;
}

std::string Settings::videoConfigProgram() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.videoConfig;
}

std::string Settings::videoTestSource() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.videoTestSource;
}

std::string Settings::dsOutLogPath() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.dsOutLog;
}

int Settings::playoutCeilingMs() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.playoutCeilingMs;
}

// Each getter locks for itself: a caller that reads the ceiling and then the target may see a
// change made in between.
int Settings::playoutTargetMs() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.playoutTargetMs;
}

int Settings::jitterMarginMs() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.jitterMarginMs;
}

int Settings::jitterMaxLateRate() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.jitterMaxLateRate;
}

}  // namespace parla::media
