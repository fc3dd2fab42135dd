#include "media/core/Settings.h"

#include <mutex>

namespace osmo {
namespace {

const char* const kDefaultDevice = "default";
const char* const kDefaultVolumeControl = "pavucontrol --tab=4";

struct Values {
    std::mutex mutex;
    std::string device = kDefaultDevice;
    std::string volumeControl = kDefaultVolumeControl;
    std::string dsOutLog;
};

Values& values() {
    static Values v;
    return v;
}

}  // namespace

bool Settings::set(const std::string& key, const char* value) {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    if (key == "AlsaDevice") {
        v.device = value != nullptr && *value != '\0' ? value : kDefaultDevice;
    } else if (key == "VolumeControlProgram") {
        v.volumeControl = value != nullptr ? value : kDefaultVolumeControl;
    } else if (key == "DSOutLogPath") {
        v.dsOutLog = value != nullptr ? value : "";
    } else {
        return false;
    }
    return true;
}

std::string Settings::alsaDevice() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.device;
}

std::string Settings::volumeControlProgram() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.volumeControl;
}

std::string Settings::dsOutLogPath() {
    auto& v = values();
    std::lock_guard lock(v.mutex);
    return v.dsOutLog;
}

}  // namespace osmo
