/*
 * Fills the camera and codec choices from the session library and the saved settings, and carries
 * a confirmed choice back to both. open() reads the file and the device list afresh; apply()
 * changes the running session first and then saves, so a failed write does not hold back the new
 * choice.
 */
#include "room/window/VideoDeviceChoice.h"

#include "platform/CodePage.h"
#include "room/app/RoomSettings.h"

namespace parla::room {

namespace {
constexpr const char* kSection = "ROOM";
}

VideoDeviceChoice::VideoDeviceChoice(SessionApi& session, platform::SettingsFile settings,
                                     platform::Log& log)
    : session_(session), settings_(std::move(settings)), log_(log) {}

void VideoDeviceChoice::open() {
    RoomSettings settings;
    readRoomSettings(settings_, settings);
    cameras_.clear();
    const int count = session_.videoDeviceName(nullptr, 0);
    for (int i = 0; i < count; ++i) {
        char name[kCameraNameBuffer] = {};
        // The library answers a successful query with the index itself. Stopping at the first
        // other answer, not skipping it, keeps list positions equal to device indexes.
        if (session_.videoDeviceName(name, i) != i) {
            break;
        }
        name[kCameraNameBuffer - 1] = '\0';
        cameras_.push_back(platform::codePageToUtf8(name));
    }
    // A saved index may point to a camera since unplugged: with two cameras, 2 falls back to 0.
    camera_ = settings.vdevice >= 0 && settings.vdevice < static_cast<int>(cameras_.size())
                  ? settings.vdevice
                  : 0;
    codec_ = settings.codec >= 0 && settings.codec < static_cast<int>(kCodecNames.size())
                 ? settings.codec
                 : 0;
}

bool VideoDeviceChoice::apply(int camera, int codec) {
    session_.setParameter(PARAM_VIDEO_DEVICE, &camera, 4);
    session_.setParameter(PARAM_VIDEO_CODEC, &codec, 4);
    // Comes after both parameters, so capture restarts with the new camera and codec already set.
    session_.restartVideoCapture();
    log_.writef(platform::Log::kInfo, "device %d;codec%d", camera, codec);
    // A file beside the program is changed, never made: without it both
    // values are reported. The user's own file is made.
    bool ok = true;
    const std::pair<const char*, int> values[] = {{"VDEVICE", camera}, {"CODEC", codec}};
    for (const auto& [key, value] : values) {
        // A failed write is logged and the loop goes on, so the second value is still tried.
        if (!settings_.set(key, kSection, std::to_string(value))) {
            log_.writef(platform::Log::kError, "%s %s %d", settings_.path().c_str(), key, value);
            ok = false;
        }
    }
    return ok;
}

}  // namespace parla::room
